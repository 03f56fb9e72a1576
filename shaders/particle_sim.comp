#version 450 core
// GPU particles: spawns and integrates every emitter's ring of slots. One group row per emitter
// record, 64 slots a group; "uPass" 0 runs the ordinary emitters, 1 the sub-emitters, which are
// born from their parent particles' deaths or floor hits of this frame. Also compiled for Vulkan:
// storage bindings 12-14 only and three loose uniforms.
layout(local_size_x = 64) in;

struct Particle {
  vec4 positionAge;   // world position, age (s)
  vec4 velocityLife;  // velocity, lifetime (s); dead when age >= lifetime
  vec4 misc;          // rotation, spin, size scale, this step's events (1 died, 2 hit the floor)
};
struct Emitter {
  mat4 matrix;
  vec4 box;     // half extents, cos(cone half-angle)
  vec4 motion;  // speed, speed randomness, lifetime, lifetime randomness
  vec4 forces;  // gravity, drag
  uvec4 range;  // first slot, capacity, ring position, spawn count
  vec4 step;    // dt, seed bits, reset, clock
  vec4 shape;   // shape, radius, turbulence strength, turbulence size
  vec4 swirl;   // vortex, attract
  vec4 ground;  // collide, floor height, bounce, friction
  uvec4 burst;  // parent's first slot, parent's capacity, per parent particle, 1 + on-hit
};
layout(std430, binding = 12) buffer Particles { Particle particles[]; };
layout(std430, binding = 13) readonly buffer Emitters { Emitter emitters[]; };
layout(std430, binding = 14) buffer Counters { uint counters[]; };

uniform int uPass, uCount, uFirstEmitter;

const float TAU = 6.28318530718;

uint Hash(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

uint rngState;
float Random() {
  rngState = Hash(rngState);
  return float(rngState >> 8) / 16777216.0;
}

vec3 RandomDirection() {
  float z = Random() * 2.0 - 1.0;
  float a = Random() * TAU;
  float r = sqrt(max(0.0, 1.0 - z * z));
  return vec3(r * cos(a), r * sin(a), z);
}

vec3 SafeNormalize(vec3 v, vec3 fallback) {
  float l = length(v);
  return l > 1e-8 ? v / l : fallback;
}

// Smooth value noise in [-1, 1]: hashed lattice values blended with a smoothstep.
float Lattice(ivec3 c) {
  uint h = Hash(uint(c.x) * 73856093u ^ uint(c.y) * 19349663u ^ uint(c.z) * 83492791u);
  return float(h >> 8) / 8388608.0 - 1.0;
}
float ValueNoise(vec3 p) {
  vec3 i = floor(p);
  vec3 f = p - i;
  vec3 u = f * f * (3.0 - 2.0 * f);
  ivec3 c = ivec3(i);
  float x00 = mix(Lattice(c), Lattice(c + ivec3(1, 0, 0)), u.x);
  float x10 = mix(Lattice(c + ivec3(0, 1, 0)), Lattice(c + ivec3(1, 1, 0)), u.x);
  float x01 = mix(Lattice(c + ivec3(0, 0, 1)), Lattice(c + ivec3(1, 0, 1)), u.x);
  float x11 = mix(Lattice(c + ivec3(0, 1, 1)), Lattice(c + ivec3(1, 1, 1)), u.x);
  return mix(mix(x00, x10, u.y), mix(x01, x11, u.y), u.z);
}

void main() {
  uint row = gl_WorkGroupID.y + uint(uFirstEmitter);
  bool sub = emitters[row].burst.w != 0u;
  if ((uPass == 1) != sub) return;
  uint local = gl_GlobalInvocationID.x;
  if (local >= emitters[row].range.y) return;
  Emitter e = emitters[row];
  uint capacity = e.range.y;
  uint slot = e.range.x + local;
  Particle p = particles[slot];
  float dt = e.step.x;

  if (e.step.z > 0.5) {
    p.positionAge.w = 1.0;
    p.velocityLife.w = 0.0;
  }
  float events = 0.0;
  bool alive = p.positionAge.w < p.velocityLife.w;
  rngState = Hash(slot * 9781u + floatBitsToUint(e.step.y));

  bool born = false;
  vec3 parentPosition = vec3(0.0), parentVelocity = vec3(0.0);
  if (sub) {
    uint parentLocal = local / max(e.burst.z, 1u);
    if (parentLocal < e.burst.y && dt > 0.0) {
      Particle parent = particles[e.burst.x + parentLocal];
      uint happened = uint(parent.misc.w + 0.5);
      uint wanted = e.burst.w == 2u ? 2u : 1u;
      if ((happened & wanted) != 0u) {
        born = true;
        parentPosition = parent.positionAge.xyz;
        parentVelocity = parent.velocityLife.xyz;
      }
    }
  } else {
    uint ring = e.range.z % capacity;
    born = (local + capacity - ring) % capacity < e.range.w;
  }

  vec3 up = SafeNormalize(e.matrix[1].xyz, vec3(0.0, 1.0, 0.0));
  vec3 origin = e.matrix[3].xyz;
  float h = dt;
  if (born) {
    float speed = e.motion.x * (1.0 + e.motion.y * (2.0 * Random() - 1.0));
    float life = max(0.05, e.motion.z * (1.0 + e.motion.w * (2.0 * Random() - 1.0)));
    vec3 position, velocity;
    if (sub) {
      position = parentPosition;
      velocity = RandomDirection() * speed + parentVelocity * 0.25;
    } else {
      vec3 start;
      int shape = int(e.shape.x + 0.5);
      if (shape == 1) {
        start = RandomDirection() * e.shape.y * pow(Random(), 0.333);
      } else if (shape == 2) {
        float a = Random() * TAU;
        start = vec3(cos(a), 0.0, sin(a)) * e.shape.y;
      } else {
        start = e.box.xyz * (vec3(Random(), Random(), Random()) * 2.0 - 1.0);
      }
      float cosTheta = mix(e.box.w, 1.0, Random());
      float sinTheta = sqrt(max(0.0, 1.0 - cosTheta * cosTheta));
      float phi = Random() * TAU;
      vec3 direction = vec3(sinTheta * cos(phi), cosTheta, sinTheta * sin(phi));
      mat3 rotation = mat3(SafeNormalize(e.matrix[0].xyz, vec3(1.0, 0.0, 0.0)), up,
                           SafeNormalize(e.matrix[2].xyz, vec3(0.0, 0.0, 1.0)));
      position = (e.matrix * vec4(start, 1.0)).xyz;
      velocity = rotation * direction * speed;
    }
    p.positionAge = vec4(position, 0.0);
    p.velocityLife = vec4(velocity, life);
    p.misc = vec4(Random() * TAU, (2.0 * Random() - 1.0) * 1.5, 0.8 + 0.4 * Random(), 0.0);
    // The frame's births spread over the frame.
    h = dt * Random();
    alive = true;
  }

  if (alive) {
    p.positionAge.w += h;
    vec3 acceleration = e.forces.xyz;
    if (e.shape.z != 0.0) {
      vec3 q = p.positionAge.xyz / max(e.shape.w, 0.01) + vec3(0.0, e.step.w * 0.3, 0.0);
      acceleration += vec3(ValueNoise(q), ValueNoise(q + vec3(31.7, 11.3, 5.9)), ValueNoise(q + vec3(-7.1, 23.9, 41.3))) *
                      e.shape.z;
    }
    vec3 fromOrigin = p.positionAge.xyz - origin;
    if (e.swirl.x != 0.0) {
      vec3 radial = fromOrigin - up * dot(fromOrigin, up);
      float r = length(radial);
      if (r > 0.001) acceleration += cross(up, radial / r) * e.swirl.x;
    }
    if (e.swirl.y != 0.0) {
      float d = length(fromOrigin);
      if (d > 0.001) acceleration -= fromOrigin / d * e.swirl.y;
    }
    vec3 velocity = (p.velocityLife.xyz + acceleration * h) * max(0.0, 1.0 - e.forces.w * h);
    p.positionAge.xyz += velocity * h;
    p.velocityLife.xyz = velocity;
    p.misc.x += p.misc.y * h;

    int collide = int(e.ground.x + 0.5);
    if (collide > 0 && p.positionAge.y < e.ground.y && velocity.y < 0.0) {
      p.positionAge.y = e.ground.y;
      events += 2.0;
      if (collide == 2) {
        p.positionAge.w = p.velocityLife.w;
      } else {
        p.velocityLife.y = -velocity.y * e.ground.z;
        p.velocityLife.xz *= 1.0 - e.ground.w;
      }
    }
    if (p.positionAge.w >= p.velocityLife.w) events += 1.0;
  }
  p.misc.w = events;
  particles[slot] = p;
  if (uCount != 0 && p.positionAge.w < p.velocityLife.w) atomicAdd(counters[row], 1u);
}
