-- The HUD of a game in progress, then the pause menu with its settings open. The player is put
-- 2.5 m in front of the crate pyramid of the built-in level, looking at it.
local frame = 0
function on_update()
  frame = frame + 1
  if frame == 1 then
    set_checkpoint(vec3(3.0, 3.5, 0.0))
    respawn()
    ui.set('a_score', 'Score 120')
    ui.set('b_time', 'Time 1:05')
    ui.bar('health', 0.75, 0.9, 0.2, 0.2)
    ui.bar('ammo', 0.4, 0.95, 0.8, 0.2)
    ui.message('Find the red key', 30)
    ui.title('The Yard', 'Level 1', 30)
    ui.controls({{'Open', 'use'}, {'Pick up', 'grab'}, {'Throw', 'throw'}, {'Jump', 'jump'}})
  elseif frame == 3 then
    look(0, -5)
  elseif frame == 40 then
    screenshot('hud.png')
  elseif frame == 42 then
    -- The menu is drawn in this very frame, into this frame's screenshot.
    pause_game(true)
    screenshot('paused.png')
    quit()
  end
end
