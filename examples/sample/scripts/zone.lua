-- An invisible volume in front of the door: the player stepping in rings the chime and opens
-- the door.
function on_trigger_enter(self, other)
  if not other.is_player then return end
  print('zone: the player stepped in')
  find('Chime'):play_sound()
  find('Door'):call('open')
end
