-- The vase is breakable: a hard enough hit (the crate falling on it) breaks it into its pieces.
function on_break(self)
  print('vase: broken into pieces')
end
