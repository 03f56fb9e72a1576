-- The input functions with nobody at the keyboard: everything idle, wrong kinds refused.
local function errs(f, ...) return pcall(f, ...) == false end
local failed = 0
local function check(name, ok) if not ok then failed = failed + 1 print('input check failed', name) end end

function on_update()
  check('actions idle', not input.down('jump') and not input.pressed('forward'))
  check('keys idle', not input.down('W') and not input.down('space') and not input.pressed('F2'))
  check('mouse idle', not input.down('MOUSE1') and not input.pressed('mouse2'))
  check('unknown names', not input.down('F1') and not input.down('ESCAPE') and not input.down(''))
  local x, y = input.move()
  check('move', x == 0 and y == 0)
  check('gamepad', input.gamepad() == false)
  check('label', type(input.label('jump')) == 'string' and input.label('jump') ~= '?' and input.label('nope') == '?')
  check('wrong kinds', errs(input.down, 5) and errs(input.pressed) and errs(input.label, {})
    and errs(function() return input:down('jump') end))
  print('input failed', failed)
  if failed == 0 then quit() end
  on_update = nil
end
