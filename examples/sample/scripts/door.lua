-- A door that slides up into the wall when another script calls its open().
local lift = 2.2 -- metres
local speed = 1.5 -- metres a second
local raised = 0
local opening = false

function on_start(self)
  print('door: closed')
end

function open(self)
  if opening then return end
  opening = true
  print('door: opening')
end

function on_update(self, dt)
  if not opening or raised >= lift then return end
  local step = math.min(speed * dt, lift - raised)
  raised = raised + step
  self:move(0, 0, step)
  if raised >= lift then print('door: open') end
end
