-- Steps for the program tests' scripts, put in front of a test's own script: `step` adds a step,
-- a function called every frame until it returns true; when the last has passed the script
-- prints "played every step" and quits. Each step waits for its effect, so nothing depends on
-- how fast the machine runs; a step that never passes runs into the program's timeout instead.
local steps, current = {}, 1

-- `name` says what the step waits for, for a person reading the script.
function step(name, done) steps[#steps + 1] = {name = name, done = done} end

-- A step that waits `n` frames.
function frames(n)
  local left = n
  return function() left = left - 1 return left <= 0 end
end

function on_update()
  if current > #steps then return end
  if steps[current].done() then
    current = current + 1
    if current > #steps then
      print('played every step')
      quit()
    end
  end
end
