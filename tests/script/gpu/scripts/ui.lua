-- The ui functions inside the frame: the HUD record, hints, and a menu with every widget.
local function errs(f, ...) return pcall(f, ...) == false end
local failed = 0
local function check(name, ok) if not ok then failed = failed + 1 print('ui check failed', name) end end
local frames = 0

function on_update()
  frames = frames + 1
  ui.message('Hello', 2)
  ui.title('Title', 'Subtitle', 1)
  ui.set('score', '10') ui.set('score', nil)
  ui.bar('hp', 0.5, 0, 1, 0) ui.bar('hp')
  ui.fade(0, 0)
  ui.cursor(false)
  ui.controls({{'Jump', 'jump'}, {'Fire', 'shoot'}})
  ui.menu('Check', function()
    ui.text('Every widget')
    ui.space(4) ui.space()
    check('button', ui.button('Press') == false)
    check('input', ui.input('name', 'Player') == 'Player')
  end)
  ui.menu('Broken', function() error('menu error on purpose') end)
  if frames == 3 then
    check('fading', ui.fading() == false)
    check('wrong kinds', errs(ui.message) and errs(ui.set, 1) and errs(ui.fade, '1') and errs(ui.cursor, nil)
      and errs(ui.menu, 'x', 5) and errs(ui.button, 3) and errs(ui.input) and errs(ui.text, {})
      and errs(function() ui:message('x') end))
    print('ui failed', failed)
    if failed == 0 then quit() end
  end
end
