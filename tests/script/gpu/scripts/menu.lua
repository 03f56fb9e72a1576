-- A pause-style menu drawn every frame, for a screenshot.
function on_update()
  ui.menu('Paused', function()
    ui.text('The game is paused.')
    if ui.button('Resume') then print('resume') end
  end)
end
