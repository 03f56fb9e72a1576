-- The Entity type's identity, transform and hierarchy members on the built-in test level: each
-- check is a name and a function that must return true. The clone is destroyed and looked at
-- again after the next update. Prints the failures and the count, then quits.
local function errs(f, ...) return pcall(f, ...) == false end
local function near(a, b) return (a - b):length() < 1e-3 end

local crate = find('Crate')
local floor = find('Floor')
local copy

local checks = {
  {'identity', function()
    local again = find('Crate')
    local t = {[crate] = 1, [again] = 2}
    return crate.valid and crate.name == 'Crate' and crate == again and not rawequal(crate, again)
      and t[crate] == 1 and tostring(crate) == 'Entity(Crate)' and not crate.is_player and not crate.on_ground
      and crate.net_id == 0 and not crate.held and player.is_player
  end},
  {'pose round trips', function()
    crate.position = vec3(1, 2, 3)
    local p = crate.position
    crate.rotation = vec3(30, 20, 10)
    local r = crate.rotation
    crate:move(0, 0, 1)
    crate.scale = vec3(1, 2, 3)
    local s = crate.scale
    crate.scale = vec3(1, 1, 1)
    crate.rotation = vec3(0, 0, 0)
    return near(p, vec3(1, 2, 3)) and near(r, vec3(30, 20, 10)) and near(crate.position, vec3(1, 2, 4)) and near(s, vec3(1, 2, 3))
  end},
  {'axes', function()
    crate:rotate(0, 0, 90)
    local ok = near(crate.forward, vec3(-1, 0, 0)) and near(crate.right, vec3(0, 1, 0)) and near(crate.up, vec3(0, 0, 1))
    crate:look_at(crate.position + vec3(0, 0, -5))
    ok = ok and near(crate.forward, vec3(0, 0, -1))
    crate:look_at(crate.position)
    crate.rotation = vec3(0, 0, 0)
    return ok and math.abs(crate:distance_to(floor) - (crate.position - floor.position):length()) < 1e-4
  end},
  {'visible', function()
    crate.visible = false
    local hidden = not crate.visible
    crate.visible = true
    return hidden and crate.visible
  end},
  {'set_parent and back', function()
    local p = crate.position
    crate:set_parent(floor)
    local under = crate.parent == floor and #floor:children() >= 1 and floor:find_child('Crate') ~= nil
    crate:set_parent()
    floor:set_parent(crate)  -- fine: the crate is not below the floor any more
    floor:set_parent()
    crate:set_parent(crate)  -- refused and reported
    return under and crate.parent == nil and floor.parent == nil and near(crate.position, p)
  end},
  {'props', function()
    local props = crate.props
    props.seen = true
    return type(props) == 'table' and rawequal(props, find('Crate').props) and find('Crate').props.seen
  end},
  {'call', function()
    return crate:call('missing') == nil
  end},
  {'clone', function()
    copy = crate:clone()
    return copy ~= nil and copy.name == 'Crate' and copy ~= crate and copy.valid
  end},
  {'destroy waits for the update', function()
    copy:destroy()
    return copy.valid
  end},
  {'wrong kinds', function()
    return errs(function() crate.position = 5 end) and errs(crate.move, crate, 1, 2) and errs(crate.find_child, crate)
      and errs(crate.look_at, crate, {}) and errs(crate.distance_to, crate, 'Floor') and errs(crate.call, crate)
      and errs(crate.rotate, crate, '1', 2, 3) and errs(function() crate.name = 'x' end) and errs(Entity.new)
      and errs(function() crate.scale = 'big' end) and errs(function() crate.visible = 1 end)
  end},
  {'non-finite values are ignored', function()
    local p = crate.position
    crate.position = vec3(0/0, 0, 0)
    crate:move(math.huge, 0, 0)
    crate:rotate(0/0, 0, 0)
    crate:look_at(vec3(0, 0/0, 0))
    return near(crate.position, p)
  end},
}

local failed = 0
for _, check in ipairs(checks) do
  local ok, result = pcall(check[2])
  if not ok or result ~= true then
    failed = failed + 1
    print('entity check failed', check[1], tostring(result))
  end
end

function on_update()
  -- The clone was destroyed at the end of the first update.
  if copy and tostring(copy) == 'Entity(destroyed)' and copy.name == '' and near(copy.position, vec3(0, 0, 0))
    and copy:clone() == nil and copy.parent == nil and copy.props == nil then
    print('clone after the update', tostring(copy))
    print('entity failed', failed)
    if failed == 0 then quit() end
    copy = nil
  end
end
