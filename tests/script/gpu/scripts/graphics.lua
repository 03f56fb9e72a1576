-- The graphics and world-look functions on the running renderer.
local function errs(f, ...) return pcall(f, ...) == false end
local failed = 0
local function check(name, ok) if not ok then failed = failed + 1 print('graphics check failed', name) end end
local frames = 0

function on_update()
  frames = frames + 1
  if frames == 1 then
    graphics{preset = 'high'}
    check('preset', graphics_quality() == 'high')
    graphics{preset = 'ultra', bloom = false}
    check('custom', graphics_quality() == 'custom')
    graphics{preset = 'custom', aa = 'TAA', render_scale = 0/0, path_bounces = 2.0, vsync = false}
    set_sky{strength = 1.2, sun = vec3(0, 0, 0)}
    set_fog{density = 0.01}
    set_exposure{bias = 0}
    set_dof{enabled = false}
    set_grading{tonemap = 'filmic', lut = ''}
    debug_navmesh(false)
    local sun = find('Sun')
    sun.sun_angle = 90
    check('sun angle', math.abs(sun.sun_angle - 60) < 1e-3)
    sun.light_energy = sun.light_energy
    sun.light_color = vec3(1, 0.9, 0.8)
    sun.light_shadows = true
    local crate = find('Crate')
    crate:set_material{color = vec3(1, 0, 0), alpha = 0.5}
    crate:reset_material()
    check('wrong kinds', errs(graphics, 5) and errs(set_sky) and errs(set_fog, 'x') and errs(debug_navmesh, 1)
      and errs(light_probe) and errs(crate.set_material, crate, 5))
  elseif frames == 3 then
    local stats = render_stats()
    check('stats', stats.draws > 0 and stats.render_width > 0 and type(stats.gpu) == 'table' and stats.nav_carved >= 0)
    check('streaming', world_streaming().cells == 0)
    check('probe', light_probe(vec3(0, 0, 1), vec3(0, 0, 0)) == nil)
    local sky = sky_light()
    check('sky light', sky.x >= 0 and sky.y >= 0 and sky.z >= 0)
    print('graphics failed', failed)
    if failed == 0 then quit() end
  end
end
