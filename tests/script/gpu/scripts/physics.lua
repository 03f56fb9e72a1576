-- The Entity members that drive the simulation, on the built-in test level: body pushes and
-- locks, break requests, vehicles, navigation, particles, shape keys and sound, with their
-- neutral answers where the level has none of the thing. Prints the failures, then quits.
local function errs(f, ...) return pcall(f, ...) == false end

local crate = find('Crate')
local floor = find('Floor')

local checks = {
  {'impulse and velocity', function()
    crate.velocity = vec3(0, 0, 0)
    crate:impulse(0, 0, 1)
    local up = crate.velocity.z > 0
    floor:impulse(0, 0, 100)
    floor.velocity = vec3(1, 1, 1)
    return up and floor.velocity:length() == 0
  end},
  {'lock_2d', function()
    crate.lock_2d = true
    local plane = crate.lock_2d == 'plane'
    crate.lock_2d = 'fixed'
    local fixed = crate.lock_2d == 'fixed'
    crate.lock_2d = 'planar'  -- reported under "lock_2d"
    local off = crate.lock_2d == false
    crate.lock_2d = nil
    return plane and fixed and off and crate.lock_2d == false and floor.lock_2d == false
  end},
  {'set_physics', function() crate:set_physics(false) crate:set_physics(true) return true end},
  {'break', function()
    return crate.broken == false and crate:break_apart() == false and crate:break_apart(vec3(0, 0, 1), 50) == false
  end},
  {'vehicle', function() crate:drive(1, 0.5) crate:drive(1, 0, 1, 1) return crate.vehicle == nil end},
  {'particles', function()
    crate.emitting = true
    crate:emit() crate:emit(5) crate:emit(5.0) crate:emit((1 << 32) + 5) crate:emit(-3)
    return crate.emitting == false and crate.particle_count == 0
  end},
  {'navigation', function()
    crate:stop()
    crate.nav_speed = 3
    return crate:move_to(vec3(1, 2, 0)) == false and crate.arrived and not crate.moving and crate.nav_speed == 0
  end},
  {'shape keys', function()
    return crate:set_shape(1, 0.5) == false and crate:set_shape('smile') == false and crate:get_shape(1) == 0
      and crate:set_shape(math.mininteger, 1) == false and crate:get_shape({}) == 0
  end},
  {'sound', function()
    crate:play_sound() crate:stop_sound()
    crate.sound_volume = 0.5
    crate.sound_pitch = 2
    return crate.sound_volume == 0 and crate.sound_pitch == 1 and not crate.sound_playing
  end},
  {'wrong kinds', function()
    return errs(crate.impulse, crate, 1, 2) and errs(function() crate.velocity = 1 end) and errs(crate.set_physics, crate)
      and errs(crate.drive, crate, 1) and errs(crate.move_to, crate, 1, 2, 3) and errs(function() crate.nav_speed = 'fast' end)
      and errs(function() crate.sound_volume = '1' end) and errs(function() crate.sound_pitch = nil end)
      and errs(function() crate.emitting = 1 end) and errs(function() crate.broken = true end)
      and not errs(crate.emit, crate, 'many') and not errs(crate.set_shape, crate, nil)
  end},
  {'non-finite values are ignored', function()
    crate:impulse(0/0, 0, 0)
    crate.velocity = vec3(math.huge, 0, 0)
    crate.nav_speed = 0/0
    crate.sound_volume = 0/0
    return crate.velocity.x == crate.velocity.x
  end},
}

local failed = 0
for _, check in ipairs(checks) do
  local ok, result = pcall(check[2])
  if not ok or result ~= true then
    failed = failed + 1
    print('physics check failed', check[1], tostring(result))
  end
end

local destroyed
function on_update()
  if not destroyed then
    destroyed = spawn('Crate', vec3(0, 0, 5))
    destroyed:destroy()
    return
  end
  -- A destroyed entity answers every member neutrally and raises nothing.
  local e = destroyed
  e:impulse(1, 1, 1) e.velocity = vec3(1, 1, 1) e:set_physics(false) e.lock_2d = 'plane' e:drive(1, 1)
  e.emitting = true e:emit(5) e:stop() e.nav_speed = 2 e:play_sound() e:stop_sound() e.sound_volume = 1 e.sound_pitch = 2
  local neutral = e.velocity:length() == 0 and e.lock_2d == false and not e.broken and e:break_apart() == false
    and e.vehicle == nil and not e.emitting and e.particle_count == 0 and e:move_to(vec3(0, 0, 0)) == false
    and e.arrived and not e.moving and e.nav_speed == 0 and e:set_shape(1, 1) == false and e:get_shape(1) == 0
    and e.sound_volume == 0 and e.sound_pitch == 1 and not e.sound_playing
  if not neutral then
    failed = failed + 1
    print('physics check failed', 'destroyed entity')
  end
  print('physics failed', failed)
  if failed == 0 then quit() end
end
