-- The pause menu in VR: the script pauses the game; the test headset then points the right
-- controller at the menu panel's "Resume" button and pulls the trigger, which resumes the game.
-- Scripts do not run while the game is paused, so the next update comes after the click.
local frames, paused = 0, false
function on_update()
  frames = frames + 1
  if paused then
    print('resumed after the click')
    quit()
  elseif frames == 30 then
    print('pausing')
    pause_game()
    paused = true
  end
end
