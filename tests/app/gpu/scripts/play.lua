-- Plays the built-in level as a player would, one step after another (steps.lua runs them).
-- Keys and mouse buttons are real X events: the script asks for them with a line "ask <xdotool
-- command>" and waits until the game shows their effect. Prints what it sees and takes
-- screenshots along the way.

-- The player functions come with the scripts' player and camera API; without them there is
-- nothing to play.
if not (move_player and player_aim and camera and camera.view) then
  print('needs the player functions')
  quit()
  return
end

-- Asks once for each new command, however many frames a step waits.
local asked
local function ask(command)
  if command ~= asked then print('ask ' .. command) end
  asked = command
end

local start
step('walk', function()
  if not start then
    start = player.position
    print('start', start)
    move_player(0, 1)
  end
  if (player.position - start):length() < 2 then return false end
  move_player()
  print('walked to', player.position, 'looking at', looking_at())
  return true
end)
step('settle', frames(30))

step('crouch', function()
  if not player_crouching() then ask('keydown Control_L') return false end
  print('crouching', player_crouching())
  ask('keyup Control_L')
  return true
end)
step('stand', function() return not player_crouching() end)

local ground
step('jump', function()
  ground = ground or player.position.z
  if player.position.z < ground + 0.3 then ask('keydown space') return false end
  print('jumped to', player.position.z - ground, 'm above the ground')
  ask('keyup space')
  return true
end)
step('land', function() return player.position.z < ground + 0.05 end)

step('third person', function()
  if camera.view() ~= 'third' then ask('keydown c') return false end
  ask('keyup c')
  print('view', camera.view())
  return true
end)
step('settle', frames(20))

-- The body in third person: walking, crouched, in the air, aiming.
step('walking body', function()
  move_player(0, 1)
  return true
end)
step('walking', frames(40))
step('walking shot', function() screenshot('walking.png') move_player() return true end)
step('settle', frames(30))
step('crouched body', function()
  if not player_crouching() then ask('keydown Control_L') return false end
  return true
end)
step('crouching', frames(30))
step('crouched shot', function() screenshot('crouched.png') ask('keyup Control_L') return true end)
step('stand again', function() return not player_crouching() end)
step('settle', frames(30))
step('jumping body', function()
  ground = player.position.z
  ask('keydown space')
  return true
end)
step('rising', function() return player.position.z > ground + 0.4 end)
step('jumping shot', function() screenshot('jumping.png') ask('keyup space') return true end)
step('land again', function() return player.position.z < ground + 0.05 end)
step('aiming body', function() player_aim(true) return true end)
step('raised', function() return player_aim_amount() >= 1 end)
step('settle', frames(10))
step('aiming shot', function() screenshot('aiming.png') player_aim(false) return true end)

-- Backing up to the south wall: the boom stops short of it.
step('face north', function() look(0, 0) return true end)  -- whatever the pointer did to the view
step('back to the wall', function()
  move_player(0, -1, true)
  return player.position.y < -27.6
end)
step('stop', function() move_player() return true end)
step('settle', frames(30))
step('boom', function()
  local boom = (camera.position() - player.position):length()
  print('boom', boom)
  screenshot('wall.png')
  return true
end)
