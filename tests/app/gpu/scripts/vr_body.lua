-- VR with a rigged player body, against the test headset (steps.lua runs the steps): the torch
-- the body carries is in the right controller, a ball the player holds hangs below the right
-- controller and follows it when the headset's script moves the controller. Prints where things
-- are and takes a screenshot (eye 0's view, copied into the window) before and after the move.

-- The ball's offset from the right controller.
local ball, handAtGrab
local function report(label)
  local hand = vr.hand('right').position
  local offset = ball.position - hand
  print(label .. ' ball beside the hand', vec3(offset.x, offset.y, 0):length())
  print(label .. ' ball below the hand', -offset.z)
  print(label .. ' torch from the hand', find('Torch').position:distance(hand))
end

step('VR running', function() return vr.active() and vr.hand('right').active end)
step('settle', frames(20))
-- A ball set down just below the controller (a grab from further off lets go at once).
step('grab', function()
  ball = find('Ball')
  ball.position = vr.hand('right').position - vec3(0, 0, 0.5)
  print('grabbed', grab(ball))
  return true
end)
step('carried', frames(60))
step('held', function()
  handAtGrab = vr.hand('right').position
  report('held')
  screenshot('vr_held.png')
  return true
end)
-- The headset moves the right controller at a frame of its own.
step('controller moved', function() return vr.hand('right').position:distance(handAtGrab) > 0.3 end)
step('carried along', frames(60))
step('moved', function()
  print('hand moved', vr.hand('right').position:distance(handAtGrab))
  report('moved')
  screenshot('vr_moved.png')
  return true
end)
step('screenshot saved', frames(2))
