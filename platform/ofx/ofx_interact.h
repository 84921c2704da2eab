// Interacts (overlays drawn in the host's viewer) and the host-independent draw suite.
#ifndef ZELVIK_PLATFORM_OFX_OFX_INTERACT_H
#define ZELVIK_PLATFORM_OFX_OFX_INTERACT_H

#include "platform/ofx/ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares what a plug-in and a host share for viewer overlays: the interact handle and suite, the
// names of interact actions and properties, and a draw suite that needs no graphics API of its
// own. Both handles point to structs left incomplete here, so code that includes this header can
// pass them along but not look inside. In the draw suite every function takes the context first,
// and colour, line width and stipple are set by calls separate from draw and drawText. Suite
// members are found by position and constants by value, so neither may change.
typedef struct OfxInteract* OfxInteractHandle;

#define kOfxInteractSuite "OfxInteractSuite"

// Members in interface order.
typedef struct OfxInteractSuiteV1 {
  OfxStatus (*interactSwapBuffers)(OfxInteractHandle interactInstance);
  OfxStatus (*interactRedraw)(OfxInteractHandle interactInstance);
  // Writes a property set handle through the second argument, so the caller passes the address of
  // its own OfxPropertySetHandle. The kOfxInteractProp names below are keys for the property suite
  // rather than members of a struct.
  OfxStatus (*interactGetPropertySet)(OfxInteractHandle interactInstance,
                                      OfxPropertySetHandle* property);
} OfxInteractSuiteV1;

// ---- Interact actions ---------------------------------------------------------------------------
#define kOfxInteractActionDraw "OfxInteractActionDraw"
#define kOfxInteractActionPenMotion "OfxInteractActionPenMotion"
#define kOfxInteractActionPenDown "OfxInteractActionPenDown"
#define kOfxInteractActionPenUp "OfxInteractActionPenUp"
#define kOfxInteractActionKeyDown "OfxInteractActionKeyDown"
#define kOfxInteractActionKeyUp "OfxInteractActionKeyUp"
#define kOfxInteractActionKeyRepeat "OfxInteractActionKeyRepeat"
#define kOfxInteractActionGainFocus "OfxInteractActionGainFocus"
#define kOfxInteractActionLoseFocus "OfxInteractActionLoseFocus"

// ---- Interact properties ------------------------------------------------------------------------
#define kOfxInteractPropSlaveToParam "OfxInteractPropSlaveToParam"
#define kOfxInteractPropPixelScale "OfxInteractPropPixelScale"
#define kOfxInteractPropBackgroundColour "OfxInteractPropBackgroundColour"
#define kOfxInteractPropSuggestedColour "OfxInteractPropSuggestedColour"
#define kOfxInteractPropPenPosition "OfxInteractPropPenPosition"
#define kOfxInteractPropPenViewportPosition "OfxInteractPropPenViewportPosition"
#define kOfxInteractPropPenPressure "OfxInteractPropPenPressure"
#define kOfxInteractPropBitDepth "OfxInteractPropBitDepth"
#define kOfxInteractPropHasAlpha "OfxInteractPropHasAlpha"
#define kOfxInteractPropDrawContext "OfxInteractPropDrawContext"
// Key strings keep the leading "k" of the macro names.
#define kOfxPropKeySym "kOfxPropKeySym"
#define kOfxPropKeyString "kOfxPropKeyString"

// ---- Draw suite ---------------------------------------------------------------------------------
#define kOfxDrawSuite "OfxDrawSuite"

typedef struct OfxDrawContext* OfxDrawContextHandle;

// Colours the host chooses for overlays.
typedef enum OfxStandardColour {
  // The numbers cross the binary interface, so a new colour may be added only after the last one;
  // inserting one earlier would renumber those that follow.
  kOfxStandardColourOverlayBackground = 0,
  kOfxStandardColourOverlayActive = 1,
  kOfxStandardColourOverlaySelected = 2,
  kOfxStandardColourOverlayDeselected = 3,
  kOfxStandardColourOverlayMarqueeFG = 4,
  kOfxStandardColourOverlayMarqueeBG = 5,
  kOfxStandardColourOverlayText = 6
} OfxStandardColour;

typedef enum OfxDrawLineStipplePattern {
  kOfxDrawLineStipplePatternSolid = 0,
  kOfxDrawLineStipplePatternDot = 1,
  kOfxDrawLineStipplePatternDash = 2,
  kOfxDrawLineStipplePatternAltDash = 3,
  kOfxDrawLineStipplePatternDotDash = 4
} OfxDrawLineStipplePattern;

// Point counts follow the matching OpenGL primitives; a rectangle and an ellipse take two
// corner points.
typedef enum OfxDrawPrimitive {
  kOfxDrawPrimitiveLines = 0,
  kOfxDrawPrimitiveLineStrip = 1,
  kOfxDrawPrimitiveLineLoop = 2,
  kOfxDrawPrimitiveRectangle = 3,
  kOfxDrawPrimitivePolygon = 4,
  kOfxDrawPrimitiveEllipse = 5
} OfxDrawPrimitive;

// Bit flags of drawText's alignment argument.
typedef enum OfxDrawTextAlignment {
  kOfxDrawTextAlignmentLeft = 0x01,
  kOfxDrawTextAlignmentRight = 0x02,
  kOfxDrawTextAlignmentTop = 0x04,
  kOfxDrawTextAlignmentBottom = 0x08,
  kOfxDrawTextAlignmentBaseline = 0x10,
  // Both horizontal flags together mean centred: 0x01 | 0x02 = 0x03. A test for left alignment
  // therefore has to rule out the right bit too, since the left bit is also set here.
  kOfxDrawTextAlignmentCenterH = 0x03,
  // Pairs top with baseline, 0x04 | 0x10 = 0x14, and leaves the bottom bit 0x08 out of the value.
  kOfxDrawTextAlignmentCenterV = 0x14
} OfxDrawTextAlignment;

// Members in interface order. The enums travel as C enums (int-sized).
typedef struct OfxDrawSuiteV1 {
  OfxStatus (*getColour)(OfxDrawContextHandle context, OfxStandardColour std_colour,
                         OfxRGBAColourF* colour);
  OfxStatus (*setColour)(OfxDrawContextHandle context, const OfxRGBAColourF* colour);
  OfxStatus (*setLineWidth)(OfxDrawContextHandle context, float width);
  OfxStatus (*setLineStipple)(OfxDrawContextHandle context, OfxDrawLineStipplePattern pattern);
  // The count is in points, not in doubles: a rectangle given by two opposite corners passes 2,
  // although its array holds four coordinates.
  OfxStatus (*draw)(OfxDrawContextHandle context, OfxDrawPrimitive primitive,
                    const OfxPointD* points, int point_count);
  // The alignment is a plain int because flags get combined: in C++ Left | Bottom gives the int
  // 0x09, which would need a cast to become an OfxDrawTextAlignment again.
  OfxStatus (*drawText)(OfxDrawContextHandle context, const char* text, const OfxPointD* pos,
                        int alignment);
} OfxDrawSuiteV1;

#ifdef __cplusplus
}
#endif

#endif
