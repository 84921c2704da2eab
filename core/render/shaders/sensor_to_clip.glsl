// Where a point on the sensor (millimetres) lands in clip space. The lens forms an inverted image,
// so the picture is the sensor seen turned by half a turn: the image's x runs against the sensor's
// x and its y from the top against the sensor's y (the pinhole fit's u and v). With the flipped
// viewport clip-space y points up, so both sensor axes change sign here, and a light placed at
// (u, v) draws its direct image at column u, row v from the top, where the glow and starburst
// are centred.
vec2 sensor_to_clip(vec2 sensor_mm, vec2 offset_mm, vec2 half_extent_mm) {
  return (offset_mm - sensor_mm) / half_extent_mm;
}
