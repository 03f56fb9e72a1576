-- The net table in the running program: hosting with its argument forms and refusals, the
-- player list while hosting, messages, state and ownership, then leaving. Prints the failures,
-- then quits.
local function errs(f, ...) return pcall(f, ...) == false end
local port = 27977  -- the program test writes a copy with a free port here

local checks = {
  {'offline answers', function()
    return not net.active() and not net.is_host() and not net.is_client() and not net.connected() and net.id() == 0
      and #net.players() == 0 and net.get('score', 0) == 0 and net.owner(find('Crate')) == 1 and net.mine(find('Crate'))
  end},
  {'refused hosts', function()
    return net.host(70000) == false and net.host(0) == false and net.host(port, 5000) == false and not net.active()
  end},
  {'host', function()
    local hosted = net.host(port, 4)
    return hosted and net.active() and net.is_host() and net.connected() and net.id() == 1 and net.max_players() == 4
  end},
  {'players', function()
    net.set_name('Tester')
    local list = net.players()
    local me = list[1]
    return #list == 1 and me.id == 1 and me.is_me and me.entity == player and me.name == 'Tester'
      and me.crouching == false and me.position ~= nil and net.name() == 'Tester'
  end},
  {'state and messages', function()
    net.set('score', 12)
    local score = net.get('score', 0)
    net.set('score', nil)
    net.send('ping', {n = 1}) net.send('ping', 1, 1) net.send('ping', 1, (1 << 32) + 1)
    return score == 12 and net.get('score', 0) == 0
  end},
  {'objects', function()
    local crate = find('Crate')
    net.give(crate, 0) net.give(crate, 2.6) net.give(crate, 0/0)
    return net.object(12345) == nil and net.object((1 << 32) + 1) == nil and errs(net.object, 5.5)
      and errs(net.object, 2^32 + 1) and net.owner(crate) == 1
  end},
  {'advertise and search', function()
    net.advertise({mode = 'test'}) net.advertise(false) net.advertise()
    net.avatar('bodies/robot.glb')
    return type(net.lan_games()) == 'table' and type(net.lan_games('Quorvane')) == 'table'
  end},
  {'wrong kinds', function()
    return errs(net.join) and errs(net.join, 5) and errs(net.set_name) and errs(net.send) and errs(net.set, 1)
      and errs(net.get) and errs(net.give, nil, 1) and errs(net.owner, 'Crate') and errs(net.mine) and errs(net.avatar)
  end},
}

local failed = 0
for _, check in ipairs(checks) do
  local ok, result = pcall(check[2])
  if not ok or result ~= true then
    failed = failed + 1
    print('net check failed', check[1], tostring(result))
  end
end
net.leave()
if net.active() then failed = failed + 1 print('net check failed', 'leave') end
print('net failed', failed)
if failed == 0 then quit() end
