// One triangle that covers the whole target; included by the full-screen image passes.
#ifdef ZELVIK_ENTRY_vs_main
void main() {
  const vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
#endif
