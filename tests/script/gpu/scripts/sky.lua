-- Captures a frame, then reads the colour near the top of the screen a frame later.
local frames = 0
function on_update()
  frames = frames + 1
  if frames == 2 then capture_screen() end
  if frames == 4 then
    local c = screen_color(0.5, 0.1)
    print('sky colour', c)
    quit()
  end
end
