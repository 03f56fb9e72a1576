-- The world and game functions on the built-in test level: each check is a name and a function
-- that must return true. Prints the failures and the count, then quits.
local function errs(f, ...) return pcall(f, ...) == false end

local checks = {
  {'find Crate', function() return find('Crate') ~= nil and find('Crate').name == 'Crate' end},
  {'find nobody', function() return find('Nobody') == nil end},
  {'find_all Crate', function() return #find_all('Crate') >= 1 and #find_all('Nobody') == 0 end},
  {'spawn', function()
    local copy = spawn('Crate', vec3(0, 0, 5))
    local ok = copy ~= nil and copy.name == 'Crate'
    copy:destroy()
    return ok and spawn('Nobody') == nil
  end},
  {'spawn_model missing', function() return spawn_model('missing.glb') == nil end},
  {'time scale clamps', function()
    set_time_scale(10) local high = time_scale()
    set_time_scale(0) local low = time_scale()
    set_time_scale(0/0) local kept = time_scale()
    set_time_scale(1)
    return high == 4 and math.abs(low - 0.02) < 1e-6 and kept == low
  end},
  {'random bounds', function()
    for i = 1, 1000 do
      local a, b, c = random(), random(2, 4), random(1e7, 1e7 + 1)
      if a < 0 or a >= 1 or b < 2 or b >= 4 or c >= 1e7 + 1 then return false end
    end
    return true
  end},
  {'level_name', function() return level_name() == 'Built-in test level' end},
  {'looking_at', function() local e = looking_at() return e == nil or e.valid end},
  {'raycast', function()
    local hit = raycast(vec3(0, 0, 20), vec3(0, 0, -1))
    return hit ~= nil and hit.entity ~= nil and hit.normal.z > 0.9 and hit.distance > 0
      and raycast(vec3(0, 0, 20), vec3(0, 0, 1)) == nil
  end},
  {'grab and drop', function() local held = grab(find('Floor')) drop() return held == false end},
  {'use', function() return use(find('Crate')) == false end},
  {'sound and music', function() play_sound('missing.wav') play_sound('missing.wav', 0.5, vec3(0, 0, 1))
    play_music('missing.ogg') stop_music() stop_music(0) return true end},
  {'screen', function() capture_screen() return screen_color(0.5, 0.5) == nil end},
  {'screenshot refused', function() return errs(screenshot, '../outside.png') and errs(screenshot, '/tmp/x.png') end},
  {'look', function() look(0, 0) look(90, 30) look(0/0, 0) return true end},
  {'checkpoint', function() set_checkpoint() set_checkpoint(vec3(0, 0, 1)) return true end},
  {'pause', function() pause_enabled(true) return true end},
  {'after', function() after(0, function() end) return true end},
  {'wrong kinds', function()
    return errs(find, 5) and errs(find_all) and errs(spawn_model, {}) and errs(set_time_scale, '2')
      and errs(use, 'Crate') and errs(raycast, vec3(0, 0, 0)) and errs(grab, 'Crate') and errs(play_sound, 5) and errs(play_music)
      and errs(screenshot) and errs(screen_color, '0', 0) and errs(look, 0) and errs(pause_enabled, nil)
      and errs(pause_game, nil) == false and errs(load_level, 7) and errs(after, 1, 5) and errs(level_name) == false
  end},
}

local failed = 0
for _, check in ipairs(checks) do
  local ok, result = pcall(check[2])
  if not ok or result ~= true then
    failed = failed + 1
    print('world check failed', check[1], tostring(result))
  end
end
print('world checks', #checks, 'failed', failed)
if failed == 0 then quit() end
