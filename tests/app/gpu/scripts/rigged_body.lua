-- The rigged player body in third person on the built-in level (steps.lua runs the steps): the
-- right arm hangs at rest, player_aim raises it toward the crosshair, and with a ball held both
-- hands reach for it. Prints where the hands are and takes a screenshot of each pose.
if not (find('RightHand') and find('LeftHand')) then
  print('no rigged body')
  quit()
  return
end

-- The hand's offset from its shoulder, and how far of it points along the view.
local function report(label)
  local d = find('RightHand').position - find('RightArm').position
  print(label .. ' hand above the shoulder', d.z)
  print(label .. ' hand ahead of the shoulder', d:dot(camera.forward()))
end

step('third person, facing north', function() camera.view('third') look(0, 0) return true end)
step('settle', frames(40))
step('aim', function() report('resting') screenshot('resting.png') player_aim(true) return true end)
step('arm raised', function() return player_aim_amount() >= 1 end)
step('settle', frames(10))
step('lower', function() report('aiming') screenshot('aiming.png') player_aim(false) return true end)
step('arm lowered', function() return player_aim_amount() <= 0 end)

-- A ball set down within reach in front of the player (a grab from further off lets go at
-- once), then pulled to the hold point low in front of the body.
local ball
step('grab', function()
  ball = find('Ball')
  ball.position = player.position + camera.forward() * 1.5 + vec3(0, 0, 1)
  print('grabbed', grab(ball))
  return true
end)
step('carried', frames(60))
step('hands on the ball', function()
  for _, side in ipairs({'Left', 'Right'}) do
    print(side .. ' hand from the ball', find(side .. 'Hand'):distance_to(ball))
  end
  print('hands apart', find('LeftHand'):distance_to(find('RightHand')))
  screenshot('holding.png')
  return true
end)
step('screenshot saved', frames(2))
