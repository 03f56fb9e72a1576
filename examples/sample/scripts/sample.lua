-- The level's own script: it runs once when the level starts.
print('sample: level started - walk forward (W) to the door')
