-- The player globals and the camera table in the running program on the built-in level: every
-- function, wrong kinds included. The kick must settle back over the following frames. Prints
-- the failures, then quits.
local function errs(f, ...) return pcall(f, ...) == false end
local function near(a, b) return math.abs(a - b) < 1e-3 end

local checks = {
  {'player flags', function()
    player_controls(false) player_controls(true)
    player_aim(true, 'Hand') player_aim(false)
    player_options({respawn_key = true, carrying = true, fly = true, crouch = true})
    show_player_body(true)
    player_crouch(false)
    move_player(0, 1) move_player()
    return type(player_aim_amount()) == 'number' and player_crouching() == false
  end},
  {'camera place and aim', function()
    camera.set(vec3(0, 0, 10))
    local at = camera.position()
    camera.set(vec3(0, 0, 10), vec3(0, 0, 0))  -- straight down
    local down = camera.forward()
    camera.set(vec3(0, 0, 10), vec3(0, 0, 10))  -- no direction: the angles stay
    local same = camera.forward()
    local origin, direction = camera.aim()
    camera.release()
    return near(at.z, 10) and near(down.z, -1) and near(same.z, -1) and same.x == same.x
      and near(origin.z, 10) and near(direction.z, -1)
  end},
  {'view', function()
    local third = camera.view('third')
    local kept = camera.view()
    local first = camera.view({mode = 'first', distance = 0.1, switch = true, shoulder = 0.35})
    camera.view('sideways')  -- reported under "camera.view"
    return third == 'third' and kept == 'third' and first == 'first' and camera.view({distance = 3.5}) == 'first'
  end},
  {'projections', function()
    camera.fov(60)
    local w, h = camera.view_size()
    local ortho = camera.ortho(0)
    local ow, oh = camera.view_size(100)
    local off = camera.ortho(false)
    camera.perspective(70)
    return near(h, 2 * math.tan(math.rad(30))) and w > h and near(ortho, 0.01) and near(oh, 0.01) and off == nil
  end},
  {'refused values', function()
    camera.fov(0) camera.fov(200) camera.fov(0/0) camera.kick(0/0) camera.ortho(0/0) camera.perspective(-1)
    camera.set(vec3(0/0, 0, 0))
    local w, h = camera.view_size()
    return h == h and h > 0
  end},
  {'wrong kinds', function()
    return errs(player_controls, 1) and errs(player_aim) and errs(player_options, 'fly') and errs(show_player_body)
      and errs(player_crouch, 'yes') and errs(camera.set, {0, 0, 0}) and errs(camera.fov) and errs(camera.kick, 'up')
      and errs(camera.view, {mode = {}}) == false and not errs(camera.ortho, 'big') and not errs(move_player, 'x')
  end},
}

local failed = 0
for _, check in ipairs(checks) do
  local ok, result = pcall(check[2])
  if not ok or result ~= true then
    failed = failed + 1
    print('player check failed', check[1], tostring(result))
  end
end

-- A kick of 10 degrees jumps at once and settles back by 6 within a few tenths of a second.
camera.set(vec3(0, -20, 2), vec3(0, 0, 2))
camera.release()
local before = math.deg(math.asin(camera.forward().z))
camera.kick(10)
local kicked = math.deg(math.asin(camera.forward().z))
local frames = 0
function on_update(dt)
  frames = frames + 1
  if frames < 60 then return end
  local settled = math.deg(math.asin(camera.forward().z))
  print('kick', string.format('%.2f %.2f %.2f', before, kicked, settled))
  if not (near(kicked - before, 10) and math.abs(settled - before - 4) < 0.05) then
    failed = failed + 1
    print('player check failed', 'kick recovery')
  end
  print('player failed', failed)
  if failed == 0 then quit() end
  frames = -1e9
end
