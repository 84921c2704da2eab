/* Extra entry points of libzelvik_ocio_bridge_stub.so, a stand-in for libzelvik_ocio_bridge.so
 * with the same thirteen functions, whose handles hold scripted records instead of OpenColorIO
 * data. Tests use it to reach every malformed-record path of a caller.
 *
 * The script is JSON. It is read at every create call: the text given to
 * zelvik_ocio_stub_set_script when there is one, else the file named by the environment
 * variable ZELVIK_OCIO_STUB_SCRIPT, else an empty object. Every member is optional; a missing
 * one takes the value of a small valid configuration or program.
 *
 *   { "config_create":  { "status": 0, "error": TEXT, "handle": true },
 *     "config": { "info_ok": true, "default_source_color_space": TEXT, "default_display": TEXT,
 *                 "source_color_space_count": N, "display_count": N,
 *                 "source_color_spaces": [TEXT...],
 *                 "displays": [ { "ok": true, "name": TEXT, "default_view": TEXT,
 *                                 "view_count": N, "views": [TEXT...] } ] },
 *     "program_create": { "status": 0, "error": TEXT, "handle": true },
 *     "program": { "info_ok": true, "processor_cache_id": TEXT, ... the seven texts ...,
 *                  "shader_language": N, "descriptor_set": N, "extra_index": N,
 *                  "uniform_buffer_size": N, "texture_count": N, "texture_3d_count": N,
 *                  "uniform_count": N,
 *                  "textures": [ { "ok", "name", "sampler_name", "binding", "width", "height",
 *                                  "channel", "dimensions", "interpolation",
 *                                  "values": [F...] or null, "value_count": N } ],
 *                  "textures_3d": [ { "ok", "name", "sampler_name", "binding", "edge_length",
 *                                     "interpolation", "values", "value_count" } ],
 *                  "uniforms": [ { "ok", "name", "type", "buffer_offset",
 *                                  "float_values": [F...] or null, "float_count": N,
 *                                  "int_values": [I...] or null, "int_count": N } ] } }
 *
 * TEXT is a string, null (handed out as NULL) or {"bytes": [0..255, ...]} for bytes that JSON
 * cannot carry (invalid UTF-8; a 0 ends the C string there). Counts default to the length of
 * their list; an index past a list makes its getter fail, as does "ok": false. "status" is the
 * create call's result, "error" its out-error string (default: none), "handle" whether a
 * handle comes back (default: true when status is 0). A script that cannot be read makes the
 * create call fail with code 90 and a message saying why. */
#ifndef ZELVIK_OCIO_BRIDGE_STUB_H
#define ZELVIK_OCIO_BRIDGE_STUB_H

#include <stddef.h>

#include "zelvik_ocio_bridge.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the script text (copied); NULL returns to the environment variable. Returns 0, or
 * nonzero when the text cannot be stored. */
ZELVIK_OCIO_API int zelvik_ocio_stub_set_script(const char* json);

/* Calls of the caller's releases since the last reset. Any out pointer may be NULL. */
ZELVIK_OCIO_API void zelvik_ocio_stub_get_release_counts(size_t* configs_destroyed,
                                                         size_t* programs_destroyed,
                                                         size_t* strings_freed);
ZELVIK_OCIO_API void zelvik_ocio_stub_reset_release_counts(void);

#ifdef __cplusplus
}
#endif

#endif
