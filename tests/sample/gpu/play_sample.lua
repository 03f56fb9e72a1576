-- Plays the sample game as a player would: waits until the falling crate has broken the vase,
-- walks forward into the zone in front of the door, and once the door is up looks at the
-- fountain behind it and quits. Each stage waits for its effect, so nothing depends on how fast
-- the machine runs; a stage that never passes runs into the program's timeout.
local stage = 'vase'
local door, vase, fountain, closedAt

function on_update()
  if stage == 'vase' then
    door, vase, fountain = find('Door'), find('Vase'), find('Fountain')
    closedAt = closedAt or door.position.z
    if not vase.broken then return end
    print('test: the vase is broken')
    move_player(0, 1)
    stage = 'door'
  elseif stage == 'door' then
    if door.position.z < closedAt + 2.19 then return end
    move_player()
    print('test: the door is up')
    stage = 'fountain'
  elseif stage == 'fountain' then
    if fountain.particle_count == 0 then return end
    print('test: the fountain plays')
    stage = 'done'
    quit()
  end
end
