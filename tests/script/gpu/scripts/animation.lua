-- The animation globals and the Entity animation and sprite members in the running program on
-- the built-in level, which has no clips and no sprites: every call answers its empty value and
-- wrong kinds raise (the clips and sheets themselves are tested on made-up scenes). Prints the
-- failures, then quits.
local function errs(f, ...) return pcall(f, ...) == false end

local crate = find('Crate')

local checks = {
  {'globals without clips', function()
    return play_animation('Walk') == false and play_animation('Walk', true, 2) == false
      and play_animation('Walk', {loop = true, fade = 0.5}) == false and crossfade('Walk') == false
      and crossfade('Walk', 0.1, false) == false and is_playing('Walk') == false and #animations() == 0
      and stop_animation('Walk') == nil and stop_animation('Walk', 0.5) == nil
  end},
  {'members without clips', function()
    return crate:play_animation('Walk') == false and crate:crossfade('Walk', 0.2) == false
      and crate:is_playing('Walk') == false and #crate:animations() == 0 and crate:stop_animation('Walk', 1) == nil
  end},
  {'automatic locomotion', function()
    local before = crate.auto_animate
    crate:animate_character({idle = 'Idle', walk = 'Walk', run = 'Run', jump = 'Jump', walk_speed = 1.2, run_speed = 5})
    local on = crate.auto_animate
    crate.auto_animate = false
    return before == false and on == true and crate.auto_animate == false
  end},
  {'sprite members without a sprite', function()
    crate.sprite_frame = 3 crate:play_sprite({first = 3, count = 20}) crate:play_sprite(1, 2, 12, true) crate:stop_sprite()
    crate.sprite_flip_x = true crate.sprite_flip_y = true crate.sprite_lit = true crate.sprite_pixelated = true
    crate.sprite_color = vec3(2, -1, 0.5) crate.sprite_alpha = 2 crate.sprite_layer = 2.6 crate.sprite_order = -3
    return crate.sprite_frame == 0 and not crate.sprite_playing and not crate.sprite_flip_x and not crate.sprite_flip_y
      and not crate.sprite_lit and not crate.sprite_pixelated and crate.sprite_alpha == 0 and crate.sprite_layer == 0
      and crate.sprite_order == 0 and crate.sprite_color:length() == 0
  end},
  {'non-finite values are ignored', function()
    crate.sprite_frame = 0/0 crate.sprite_alpha = 0/0 crate.sprite_layer = math.huge crate.sprite_color = vec3(0/0, 0, 0)
    play_animation('Walk', true, 0/0)
    return true
  end},
  {'wrong kinds', function()
    return errs(play_animation) and errs(crossfade, 5) and errs(stop_animation) and errs(is_playing, {})
      and errs(crate.play_animation, crate) and errs(crate.crossfade, crate, nil) and errs(crate.is_playing, crate)
      and errs(crate.animate_character, crate, 'walk') and errs(function() crate.auto_animate = 1 end)
      and errs(function() crate.sprite_frame = 'one' end) and errs(function() crate.sprite_alpha = nil end)
      and errs(function() crate.sprite_color = 1 end) and errs(function() crate.sprite_playing = true end)
  end},
}

local failed = 0
for _, check in ipairs(checks) do
  local ok, result = pcall(check[2])
  if not ok or result ~= true then
    failed = failed + 1
    print('animation check failed', check[1], tostring(result))
  end
end
print('animation failed', failed)
if failed == 0 then quit() end
