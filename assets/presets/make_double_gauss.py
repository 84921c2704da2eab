#!/usr/bin/env python3
"""Writes the built-in render preset from the double Gauss prescription.

Usage: make_double_gauss.py PRESCRIPTION.tsv > double-gauss-100mm-f1.1.json
       make_double_gauss.py --f-number 2 --label "Double Gauss 50mm f/2" --diameters \
           double-gauss-50mm-f2.tsv > double-gauss-50mm-f2.json

The output is the reviewed source of the built-in preset; run this again only when the lens
design or the chosen glasses change, and review the difference.

Glasses are the nearest catalogue glasses to the prescription's nd and vd, with their Sellmeier
terms (micrometres squared). The last gap is replaced by the paraxial back focal distance at the
d line, so the sensor sits at focus.
"""

import argparse
import json
import math
import sys

AIR_INDEX = 1.000277  # the tracer's air
D_LINE_NM = 587.56

# nd, vd -> (name, B1, B2, B3, C1, C2, C3)
CATALOGUE = {
    (1.673, 32.2): ("N-SF5", 1.52481889, 0.187085527, 1.42729015, 0.011254756, 0.0588995392, 129.141675),
    (1.670, 47.1): ("N-BAF10", 1.5851495, 0.143559385, 1.08521269, 0.00926681282, 0.0424489805, 105.613573),
    (1.691, 54.7): ("N-LAK9", 1.46231905, 0.344399589, 1.15508372, 0.00724270156, 0.0243353131, 85.4686868),
    (1.699, 30.1): ("N-SF15", 1.57055634, 0.218987094, 1.50824017, 0.0116507014, 0.0597856897, 132.709339),
    (1.620, 60.3): ("N-SK16", 1.34317774, 0.241144399, 0.994317969, 0.00704687339, 0.0229005, 92.7508526),
}
# Prescriptions that give only nd: the catalogue glass of that index.
CATALOGUE_BY_INDEX = {
    1.670: CATALOGUE[(1.670, 47.1)],
    1.699: CATALOGUE[(1.699, 30.1)],
    1.603: ("N-SK14", 0.936155374, 0.594052018, 1.04374583, 0.00461716525, 0.016885927, 103.736265),
    1.658: ("N-SSK5", 1.59222659, 0.103520774, 1.05174016, 0.00920284626, 0.0423530072, 106.927374),
    1.717: ("N-SF1", 1.60865158, 0.237725916, 1.51530653, 0.0119654879, 0.0590589722, 135.521676),
}

# Single-layer magnesium fluoride, a quarter wave at 550 nm, on every glass-to-air face.
COATING = {"thickness_nm": round(550.0 / (4 * 1.38), 2), "refractive_index": 1.38}

SENSOR = {"effective_width_mm": 36.0, "effective_height_mm": 24.0}
IRIS_BLADES = 7
F_NUMBER = 1.1


def sellmeier_index(glass, wavelength_nm):
    l2 = (wavelength_nm / 1000.0) ** 2
    _, b1, b2, b3, c1, c2, c3 = glass
    return math.sqrt(1 + b1 * l2 / (l2 - c1) + b2 * l2 / (l2 - c2) + b3 * l2 / (l2 - c3))


def read_rows(path, diameters=False):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            cols = line.rstrip("\n").split("\t")
            cols += [""] * (6 - len(cols))
            radius, thickness, nd, vd, semi, note = cols[:6]
            glass = None
            if nd.strip() and vd.strip():
                glass = CATALOGUE[(round(float(nd), 3), round(float(vd), 1))]
            elif nd.strip():
                glass = CATALOGUE_BY_INDEX[round(float(nd), 3)]
            rows.append({
                "radius": float(radius),
                "thickness": float(thickness),
                "glass": glass,
                "semi": float(semi) / 2 if diameters else float(semi),
                "iris": note.strip() == "IRIS",
            })
    return rows


def paraxial(rows):
    """Marginal ray from infinity at unit height: (effective focal length, back focal distance,
    ray height at the stop relative to the entrance height)."""
    y, nu = 1.0, 0.0  # height, and index times slope
    n = AIR_INDEX
    stop_height = None
    for i, row in enumerate(rows):
        n_after = sellmeier_index(row["glass"], D_LINE_NM) if row["glass"] else AIR_INDEX
        if row["iris"]:
            stop_height = y
        c = 0.0 if row["radius"] == 0.0 else 1.0 / row["radius"]
        nu = nu - y * (n_after - n) * c
        n = n_after
        if i + 1 < len(rows):
            y = y + row["thickness"] * nu / n
    u = nu / n
    return -1.0 / u, -y / u, stop_height


def material(glass):
    if glass is None:
        return "Air"
    _, b1, b2, b3, c1, c2, c3 = glass
    return {"Sellmeier": {"B1": b1, "B2": b2, "B3": b3, "C1": c1, "C2": c2, "C3": c3}}


def element(separation, kind, material_after, coating, label):
    return {
        "default_separation_mm": separation,
        "offset_x_mm": 0.0,
        "offset_y_mm": 0.0,
        "kind": kind,
        "material_after": material_after,
        "coating": coating,
        "label": label,
    }


def lens_system(rows, f_number=F_NUMBER, label="Double Gauss 100mm f/1.1"):
    efl, bfd, stop_height = paraxial(rows)
    entrance_radius = efl / f_number / 2
    iris_radius = min(stop_height * entrance_radius, next(r["semi"] for r in rows if r["iris"]))
    elements = []
    before = None  # glass before the current face
    face = 0
    for i, row in enumerate(rows):
        separation = round(bfd, 3) if i + 1 == len(rows) else row["thickness"]
        if row["iris"]:
            kind = {"Iris": {"blade_count": IRIS_BLADES,
                             "default_opening_radius_mm": round(iris_radius, 3),
                             "rotation": 0.0, "roundness": 0.25, "sharpness": 1.0}}
            elements.append(element(separation, kind, "Air", None, "Iris"))
            continue
        face += 1
        if row["radius"] == 0.0:
            surface = {"Flat": {"aperture_radius_mm": row["semi"]}}
        else:
            surface = {"Spherical": {"curvature_radius_mm": row["radius"],
                                     "aperture_radius_mm": row["semi"]}}
        touches_air = before is None or row["glass"] is None
        coating = dict(COATING) if touches_air else None
        name = row["glass"][0] if row["glass"] else "air"
        elements.append(element(separation, {"LensFace": surface}, material(row["glass"]),
                                coating, f"Face {face} ({name} after)"))
        before = row["glass"]
    elements.append(element(0.0, {"Sensor": dict(SENSOR)}, "Air", None, "Sensor"))
    return {"elements": elements, "label": label}, efl, bfd, face


def render_settings():
    return {
        "working_color_space": "AcesCg",
        "sensor_window": {"width_mm": 36.0, "height_scale": 1.0, "format_width_px": 1920,
                          "format_height_px": 1080, "crop_x": 0.0, "crop_y": 0.0,
                          "offset_x_mm": 0.0, "offset_y_mm": 0.0},
        "projection": {"auto_find_pinhole_parameters": True,
                       "pinhole_model": {"fx": 1.0, "fy": 1.0, "px": 0.0, "py": 0.0}},
        "image": {"exposure": 1.0, "highlight_limit_enabled": False, "clamping": 20.0,
                  "median_filter": False, "dark_pixel_filter_enabled": True,
                  "dark_pixel_filter_strength": 0.4, "diffraction_filter": False,
                  "diffraction_filter_strength": 0.0},
        "simulation": {"wavelength_count": 6, "instance_count": 3},
        "rendering": {"engine": "Standard",
                      "standard": {"spectral_interpolation_steps": 7, "quality": 30,
                                   "ghost_batch_size": 64, "additional_refinement": False},
                      "legacy": {"quality": {"smallest_detail_size": 10.0, "refinement_steps": 2,
                                             "sampling_density": 10}}},
        "starburst": {"enabled": False, "fft_size": 4096,
                      "aperture": {"use_lens_system_aperture": True, "radius": 0.8,
                                   "blade_count": IRIS_BLADES, "rotation_deg": 0.0,
                                   "roundness": 0.25},
                      "imperfections": {"strength": 0.55, "density": 0.5, "scale": 1.27,
                                        "seed": 0, "rotation_deg": 24.0},
                      "chromatic_aberration": 0.03, "blur": {"strength": 0.32},
                      "placement": {"center_x": 0.5, "center_y": 0.5, "scale": 1.0,
                                    "aspect": 1.0},
                      "brightness": 1.48, "gamma": 0.93, "fade": 1.0, "clamping": 20.0},
        "glow": {"enabled": True, "placement": {"scale": 0.8, "aspect": 1.0},
                 "brightness": 0.25, "gamma": 0.65},
        "screen_light": {"x": 0.4, "y": 0.4, "d": 100.0},
        "light_3d": {"x": 0.3, "y": 0.3, "z": -100.0},
        "light_type": "ScreenSpaceLight",
        "light": {"color": [1.0, 1.0, 1.0], "strength": 1.0, "blur": None},
    }


def ghost_setups(face_count):
    # The straight path and every ordered pair of two reflections; no barrels, so no lens-body
    # ghosts.
    lens_paths = 1 + face_count * (face_count - 1) // 2
    return {
        "lens_ghost_render_count": lens_paths,
        "body_ghost_render_count": 0,
        "lens_ghosts": [{"path_id": i, "kind": "Lens", "tweaks": None} for i in range(lens_paths)],
        "lens_body_ghosts": [],
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("prescription")
    parser.add_argument("--f-number", type=float, default=F_NUMBER)
    parser.add_argument("--label", default="Double Gauss 100mm f/1.1")
    parser.add_argument("--diameters", action="store_true",
                        help="the aperture column holds full diameters, not semi-apertures")
    args = parser.parse_args()
    rows = read_rows(args.prescription, args.diameters)
    lens, efl, bfd, faces = lens_system(rows, args.f_number, args.label)
    print(f"EFL {efl:.2f} mm, back focal distance {bfd:.3f} mm, {faces} faces", file=sys.stderr)
    preset = {"lens_system": lens, "render_settings": render_settings(),
              "ghost_setups": ghost_setups(faces)}
    # One line per ghost keeps the long list readable.
    ghosts = preset["ghost_setups"]["lens_ghosts"]
    preset["ghost_setups"]["lens_ghosts"] = "@GHOSTS@"
    text = json.dumps(preset, indent=2)
    rows = ",\n".join("      " + json.dumps(g) for g in ghosts)
    text = text.replace('"@GHOSTS@"', "[\n" + rows + "\n    ]")
    sys.stdout.write(text + "\n")


if __name__ == "__main__":
    main()
