// One triangle that covers the whole viewport, built from the vertex index
// alone (no vertex buffer): vertices 0, 1, 2 sit at texture coordinates
// (0, 0), (2, 0) and (0, 2), so the viewport holds exactly 0..1 in both
// directions. The texture coordinates are then turned by whole quarter
// turns about the texture's centre.

struct vertex_t {
  float4 viewpoint : SV_Position;
  float2 tex_coord : TEXCOORD;
};

// Quarter turns, normalised to 0..3 (negative steps turn the other way).
float2 rotate_tex_coord(float2 tex_coord, int rotate_steps) {
  int steps = ((rotate_steps % 4) + 4) % 4;
  [unroll(4)] for (int step = 0; step < steps; ++step) {
    tex_coord = float2(tex_coord.y, 1.0 - tex_coord.x);
  }
  return tex_coord;
}

vertex_t generate_fullscreen_triangle(uint vertex_id, int rotate_steps) {
  vertex_t output;
  uint corner = vertex_id % 3;
  float2 tex_coord = float2((corner << 1) & 2, corner & 2);
  output.viewpoint = float4(tex_coord * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
  output.tex_coord = rotate_tex_coord(tex_coord, rotate_steps);
  return output;
}
