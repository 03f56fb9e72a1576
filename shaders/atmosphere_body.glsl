// Single scattering of sunlight through air, haze and ozone, for the physical sky's map, included
// by atmosphere.frag (both renderers), which passes it everything through AtmosphereRadiance's
// arguments. Distances in metres; the planet's centre is
// the origin and the camera stands on its north pole.
const float kAtmPi = 3.14159265;
const float kPlanetRadius = 6360e3;
const float kTopRadius = 6460e3;
const vec3 kAirScattering = vec3(5.802e-6, 13.558e-6, 33.1e-6);
const float kHazeScattering = 3.996e-6;
const float kHazeExtinction = 4.40e-6;
const vec3 kOzoneAbsorption = vec3(0.650e-6, 1.881e-6, 0.085e-6);

// The map's direction (engine frame, Y up) of a texture coordinate, as Environment::UVToDir.
vec3 AtmosphereUVToDir(vec2 uv) {
  float phi = (0.5 - uv.x) * 2.0 * kAtmPi;
  float theta = ((1.0 - uv.y) - 0.5) * kAtmPi;
  vec3 b = vec3(cos(theta) * cos(phi), cos(theta) * sin(phi), sin(theta));
  return vec3(b.x, b.z, -b.y);
}

// (air, haze, ozone) densities at a height above the ground.
vec3 AtmosphereDensities(float h) {
  return vec3(exp(-h / 8000.0), exp(-h / 1200.0), max(0.0, 1.0 - abs(h - 25000.0) / 15000.0));
}

vec3 AtmosphereExtinction(float h, float air, float dust, float ozone) {
  vec3 d = AtmosphereDensities(h);
  return kAirScattering * air * d.x + vec3(kHazeExtinction * dust * d.y) + kOzoneAbsorption * ozone * d.z;
}

// Roots of a ray against a sphere around the centre: (near, far); far < near when it misses.
// (r - R)(r + R) keeps the precision r^2 - R^2 loses at planet scale.
vec2 AtmosphereSphere(vec3 ro, vec3 rd, float radius) {
  float r = length(ro);
  float b = dot(ro, rd);
  float c = (r - radius) * (r + radius);
  float disc = b * b - c;
  if (disc < 0.0) return vec2(1.0, -1.0);
  float s = sqrt(disc);
  return vec2(-b - s, -b + s);
}

// Sunlight reaching a point: 10 midpoint steps to the top; none when the planet blocks the way.
vec3 AtmosphereSunTransmittance(vec3 p, vec3 toSun, float air, float dust, float ozone) {
  vec2 ground = AtmosphereSphere(p, toSun, kPlanetRadius);
  if (ground.y >= ground.x && ground.x > 0.0) return vec3(0.0);
  float far = AtmosphereSphere(p, toSun, kTopRadius).y;
  float stepLength = max(far, 0.0) / 10.0;
  vec3 depth = vec3(0.0);
  for (int i = 0; i < 10; ++i) {
    vec3 q = p + toSun * ((float(i) + 0.5) * stepLength);
    depth += AtmosphereExtinction(length(q) - kPlanetRadius, air, dust, ozone) * stepLength;
  }
  return exp(-depth);
}

// Radiance arriving along rd at a camera `altitude` metres above the ground (at least 1).
vec3 AtmosphereRadiance(vec3 rd, vec3 toSun, vec3 sunIllum, vec3 groundColor, float air, float dust, float ozone,
                        float altitude) {
  vec3 ro = vec3(0.0, kPlanetRadius + max(altitude, 1.0), 0.0);
  float t1 = AtmosphereSphere(ro, rd, kTopRadius).y;
  vec2 planet = AtmosphereSphere(ro, rd, kPlanetRadius);
  bool groundHit = planet.y >= planet.x && planet.x > 0.0;
  float tMax = groundHit ? planet.x : t1;

  float mu = dot(rd, toSun);
  float airPhase = 3.0 / (16.0 * kAtmPi) * (1.0 + mu * mu);
  const float g = 0.76;
  float hazePhase = 3.0 / (8.0 * kAtmPi) * ((1.0 - g * g) * (1.0 + mu * mu)) /
                    ((2.0 + g * g) * pow(1.0 + g * g - 2.0 * g * mu, 1.5));

  float stepLength = tMax / 32.0;
  vec3 depth = vec3(0.0);
  vec3 sumA = vec3(0.0);
  vec3 sumH = vec3(0.0);
  for (int i = 0; i < 32; ++i) {
    vec3 p = ro + rd * ((float(i) + 0.5) * stepLength);
    float h = length(p) - kPlanetRadius;
    vec3 extinction = AtmosphereExtinction(h, air, dust, ozone) * stepLength;
    depth += extinction * 0.5;
    vec3 light = exp(-depth) * AtmosphereSunTransmittance(p, toSun, air, dust, ozone);
    vec3 d = AtmosphereDensities(h);
    sumA += d.x * light * stepLength;
    sumH += d.y * light * stepLength;
    depth += extinction * 0.5;
  }
  vec3 single = sumA * kAirScattering * air * airPhase + sumH * kHazeScattering * dust * hazePhase;
  vec3 multiple = (sumA * kAirScattering * air + sumH * kHazeScattering * dust) * (1.6 / (4.0 * kAtmPi));
  vec3 L = sunIllum * (single * 1.6 + multiple);
  if (groundHit) {
    vec3 hit = ro + rd * tMax;
    vec3 n = normalize(hit);
    float cosSun = max(dot(n, toSun), 0.0);
    L += exp(-depth) * groundColor / kAtmPi *
         (sunIllum * AtmosphereSunTransmittance(hit, toSun, air, dust, ozone) * cosSun +
          sunIllum * 0.08 * max(toSun.y + 0.1, 0.0));
  }
  return L;
}
