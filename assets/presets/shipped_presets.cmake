# The shipped preset library: the reviewed preset sources of this folder sealed at build time,
# each with its thumbnail (rendered once by make_thumbnails.sh and kept beside the sources).

# Seals every shipped preset into `out_dir`; the target `zelvik_shipped_presets` builds them.
function(zelvik_seal_shipped_presets out_dir)
  set(src ${PROJECT_SOURCE_DIR}/assets/presets)
  # source stem | file name in the library | description
  set(presets
    "double-gauss-100mm-f1.1|Double Gauss 100mm f1.1|Double Gauss, 100 mm f/1.1 (the built-in preset)"
    "double-gauss-50mm-f2|Double Gauss 50mm f2|Double Gauss, 50 mm f/2")
  # A fixed save time keeps the shipped files reproducible.
  set(epoch 1765756800)
  set(outputs)
  foreach(preset IN LISTS presets)
    string(REPLACE "|" ";" fields "${preset}")
    list(GET fields 0 stem)
    list(GET fields 1 name)
    list(GET fields 2 description)
    set(thumbnail ${src}/thumbnails/${stem}.jpg)
    set(output ${out_dir}/${name}.zelvik)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND zelvik-preset seal ${src}/${stem}.json ${output} --epoch ${epoch} --author "Zelvik"
              --description ${description} --thumbnail ${thumbnail}
      DEPENDS zelvik-preset ${src}/${stem}.json ${thumbnail}
      COMMENT "Sealing the shipped preset ${name}"
      VERBATIM)
    list(APPEND outputs ${output})
  endforeach()
  add_custom_target(zelvik_shipped_presets ALL DEPENDS ${outputs})
endfunction()
