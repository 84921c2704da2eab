// The index of this workgroup among those of its dispatch, in an order spread over the dispatch.
// The software driver hands each of its threads an equal run of consecutive workgroups, and a
// pass's heavy workgroups tend to lie together (a list sorted by the work of its entries, the
// units of one large ghost): taken in order, one thread would walk them all while the others
// wait. Workgroup w takes the place w * stride modulo the count (a stride near the count over
// the golden ratio, prime to it), so that any run of workgroups holds about its share of each
// part of the dispatch, while neighbouring places stay in one workgroup's invocations. A dispatch
// of more than 2^16 workgroups keeps its order (the product would leave 32 bits).
uint spread_gcd(uint a, uint b) {
  while (b != 0u) {
    const uint r = a % b;
    a = b;
    b = r;
  }
  return a;
}

uint spread_workgroup() {
  const uint n = gl_NumWorkGroups.x * gl_NumWorkGroups.y;
  const uint w = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (n > 65536u) return w;
  uint stride = max(uint(float(n) * 0.618034), 1u);
  while (spread_gcd(stride, n) != 1u) ++stride;
  return (w * stride) % n;
}
