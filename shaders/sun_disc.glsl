// The sun's brightness in a sky direction, times the sun colour, from c = cos(angle to the sun).
// The physical sky's map already holds the glow around the sun, so it gets a soft-edged disc
// alone; the gradient and image skies get a disc and a glow.
float SunDisc(float c, bool physical) {
  return physical ? smoothstep(0.999955, 0.999975, c) * 60.0 + pow(c, 3000.0) * 2.0
                  : pow(c, 1500.0) * 8.0 + pow(c, 12.0) * 0.08;
}
