// The image-effect part of the OpenFX interface: effect and clip handles, the image-effect suite,
// contexts, pixel formats, image-effect actions and the properties of effects, clips and images.
#ifndef ZELVIK_PLATFORM_OFX_OFX_IMAGE_EFFECT_H
#define ZELVIK_PLATFORM_OFX_OFX_IMAGE_EFFECT_H

#include "platform/ofx/ofx_core.h"
#include "platform/ofx/ofx_param.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each handle points to a different struct that is only declared here, so the compiler rejects a
// clip passed where an effect is expected.
typedef struct OfxImageEffectStruct* OfxImageEffectHandle;
typedef struct OfxImageClipStruct* OfxImageClipHandle;
// Stands for a block of host memory but is not its address; imageMemoryLock gives that.
typedef struct OfxImageMemoryStruct* OfxImageMemoryHandle;

// An image effect's plug-in record names this API, at this version.
#define kOfxImageEffectPluginApi "OfxImageEffectPluginAPI"
// Goes into apiVersion of the OfxPlugin record, and is separate from the plug-in's own major and
// minor version.
#define kOfxImageEffectPluginApiVersion 1

// Passed to fetchSuite with version 1 to obtain the record below. The result is an untyped pointer
// and may be null, so test it before casting.
#define kOfxImageEffectSuite "OfxImageEffectSuite"

// Status special to image effects: the host cannot give the image in the asked format.
#define kOfxStatErrImageFormat 1000

// Members in interface order.
typedef struct OfxImageEffectSuiteV1 {
  // Like most functions here, it returns a status and delivers its result through the last
  // pointer, so check the status before using the result.
  OfxStatus (*getPropertySet)(OfxImageEffectHandle imageEffect, OfxPropertySetHandle* propHandle);
  OfxStatus (*getParamSet)(OfxImageEffectHandle imageEffect, OfxParamSetHandle* paramSet);
  // Declares a clip while the effect is being described; clipGetHandle later finds it on an
  // instance by the same name.
  OfxStatus (*clipDefine)(OfxImageEffectHandle imageEffect, const char* name,
                          OfxPropertySetHandle* propertySet);
  OfxStatus (*clipGetHandle)(OfxImageEffectHandle imageEffect, const char* name,
                             OfxImageClipHandle* clip, OfxPropertySetHandle* propertySet);
  OfxStatus (*clipGetPropertySet)(OfxImageClipHandle clip, OfxPropertySetHandle* propHandle);
  // region may be null (the whole image); the image is a property set, released with
  // clipReleaseImage.
  OfxStatus (*clipGetImage)(OfxImageClipHandle clip, OfxTime time, const OfxRectD* region,
                            OfxPropertySetHandle* imageHandle);
  // Takes the property set that clipGetImage returned, not the clip. The pixel pointer read from
  // that set must not be used afterwards.
  OfxStatus (*clipReleaseImage)(OfxPropertySetHandle imageHandle);
  // The bounds are doubles in canonical coordinates, whereas an image's own bounds are whole
  // pixels.
  OfxStatus (*clipGetRegionOfDefinition)(OfxImageClipHandle clip, OfxTime time, OfxRectD* bounds);
  // Non-zero when the host wants the current render to stop early.
  int (*abort)(OfxImageEffectHandle imageEffect);
  // The block has no usable address yet: lock it before access, unlock it afterwards and free it
  // in the end.
  OfxStatus (*imageMemoryAlloc)(OfxImageEffectHandle instanceHandle, size_t nBytes,
                                OfxImageMemoryHandle* memoryHandle);
  OfxStatus (*imageMemoryFree)(OfxImageMemoryHandle memoryHandle);
  // The address holds only until the matching unlock, so fetch it again after each lock.
  OfxStatus (*imageMemoryLock)(OfxImageMemoryHandle memoryHandle, void** returnedPtr);
  OfxStatus (*imageMemoryUnlock)(OfxImageMemoryHandle memoryHandle);
} OfxImageEffectSuiteV1;

// ---- Contexts -----------------------------------------------------------------------------------
#define kOfxImageEffectContextGenerator "OfxImageEffectContextGenerator"
// Works with the fixed clip names "Source" and "Output" defined below.
#define kOfxImageEffectContextFilter "OfxImageEffectContextFilter"
// Takes its two inputs from the clips "SourceFrom" and "SourceTo", and its progress from the
// parameter "Transition".
#define kOfxImageEffectContextTransition "OfxImageEffectContextTransition"
#define kOfxImageEffectContextPaint "OfxImageEffectContextPaint"
#define kOfxImageEffectContextGeneral "OfxImageEffectContextGeneral"
// Reads the frame to fetch from the parameter "SourceTime".
#define kOfxImageEffectContextRetimer "OfxImageEffectContextRetimer"

// ---- Pixel depths, components, premultiplication, fields ----------------------------------------
#define kOfxBitDepthNone "OfxBitDepthNone"
// One byte per component, as in OfxRGBAColourB.
#define kOfxBitDepthByte "OfxBitDepthByte"
#define kOfxBitDepthShort "OfxBitDepthShort"
// 16-bit floating point. The colour structs in ofx_core.h have no matching member type, so
// OfxRGBAColourS would misread it.
#define kOfxBitDepthHalf "OfxBitDepthHalf"
#define kOfxBitDepthFloat "OfxBitDepthFloat"

#define kOfxImageComponentNone "OfxImageComponentNone"
// Four components per pixel, so 16 bytes at float depth; RGB takes 12 and alpha alone 4.
#define kOfxImageComponentRGBA "OfxImageComponentRGBA"
#define kOfxImageComponentRGB "OfxImageComponentRGB"
#define kOfxImageComponentAlpha "OfxImageComponentAlpha"

#define kOfxImageOpaque "OfxImageOpaque"
// The string says "AlphaPremultiplied" with a small m, unlike the macro, so use the macro rather
// than typing the value.
#define kOfxImagePreMultiplied "OfxImageAlphaPremultiplied"
#define kOfxImageUnPreMultiplied "OfxImageAlphaUnPremultiplied"

// Field names: the macro names carry "Image", the strings do not.
#define kOfxImageFieldNone "OfxFieldNone"
#define kOfxImageFieldBoth "OfxFieldBoth"
// The lower field holds rows 0, 2, 4 and so on, counted from the bottom, as rows in this interface
// run upwards.
#define kOfxImageFieldLower "OfxFieldLower"
#define kOfxImageFieldUpper "OfxFieldUpper"
#define kOfxImageFieldSingle "OfxFieldSingle"
#define kOfxImageFieldDoubled "OfxFieldDoubled"

// These are values for kOfxImageClipPropFieldExtraction. They differ from the field names above by
// the word "Extract", and the two sets cannot be exchanged.
#define kOfxImageFieldExtractBoth "OfxFieldExtractBoth"
#define kOfxImageFieldExtractSingle "OfxFieldExtractSingle"
#define kOfxImageFieldExtractDoubled "OfxFieldExtractDoubled"

// ---- Render thread safety -----------------------------------------------------------------------
#define kOfxImageEffectRenderUnsafe "OfxImageEffectRenderUnsafe"
// Different instances may render at the same time, but each instance handles one render at a time.
#define kOfxImageEffectRenderInstanceSafe "OfxImageEffectRenderInstanceSafe"
// Even a single instance may get several renders at once, so its render code must not change
// shared instance data without locking.
#define kOfxImageEffectRenderFullySafe "OfxImageEffectRenderFullySafe"

// ---- Clip names with a fixed meaning ------------------------------------------------------------
#define kOfxImageEffectOutputClipName "Output"
#define kOfxImageEffectSimpleSourceClipName "Source"
#define kOfxImageEffectTransitionSourceFromClipName "SourceFrom"
#define kOfxImageEffectTransitionSourceToClipName "SourceTo"
// This name and the next belong to parameters, not clips, although they stand among the clip
// names.
#define kOfxImageEffectTransitionParamName "Transition"
#define kOfxImageEffectRetimerParamName "SourceTime"

// ---- Image-effect actions -----------------------------------------------------------------------
#define kOfxImageEffectActionGetRegionOfDefinition "OfxImageEffectActionGetRegionOfDefinition"
// The answer is one rectangle per input clip, stored under kOfxImageClipPropRoIPrefix plus the
// clip name.
#define kOfxImageEffectActionGetRegionsOfInterest "OfxImageEffectActionGetRegionsOfInterest"
#define kOfxImageEffectActionGetTimeDomain "OfxImageEffectActionGetTimeDomain"
// The answer goes under kOfxImageClipPropFrameRangePrefix plus the clip name.
#define kOfxImageEffectActionGetFramesNeeded "OfxImageEffectActionGetFramesNeeded"
#define kOfxImageEffectActionGetClipPreferences "OfxImageEffectActionGetClipPreferences"
// Lets the effect name a clip and time whose image can stand in for its output, so that no render
// is needed.
#define kOfxImageEffectActionIsIdentity "OfxImageEffectActionIsIdentity"
#define kOfxImageEffectActionRender "OfxImageEffectActionRender"
// Comes before the renders of a sequence and is paired with the end action, which makes it the
// place for setup shared by those frames.
#define kOfxImageEffectActionBeginSequenceRender "OfxImageEffectActionBeginSequenceRender"
#define kOfxImageEffectActionEndSequenceRender "OfxImageEffectActionEndSequenceRender"
// Sent once for each supported context, after the general describe action; clips and parameters
// are defined here.
#define kOfxImageEffectActionDescribeInContext "OfxImageEffectActionDescribeInContext"

// ---- Host, effect descriptor and effect instance properties -------------------------------------
#define kOfxImageEffectHostPropIsBackground "OfxImageEffectHostPropIsBackground"
#define kOfxImageEffectPropSupportsOverlays "OfxImageEffectPropSupportsOverlays"
// Holds a list with one context string per index, while kOfxImageEffectPropContext holds the
// single one in use.
#define kOfxImageEffectPropSupportedContexts "OfxImageEffectPropSupportedContexts"
#define kOfxImageEffectPropPluginHandle "OfxImageEffectPropPluginHandle"
#define kOfxImageEffectPluginPropGrouping "OfxImageEffectPluginPropGrouping"
#define kOfxImageEffectPluginPropSingleInstance "OfxImageEffectPluginPropSingleInstance"
#define kOfxImageEffectPluginRenderThreadSafety "OfxImageEffectPluginRenderThreadSafety"
#define kOfxImageEffectPluginPropHostFrameThreading "OfxImageEffectPluginPropHostFrameThreading"
#define kOfxImageEffectPluginPropOverlayInteractV1 "OfxImageEffectPluginPropOverlayInteractV1"
// The value stands on the next line, so the backslash must stay the last character here.
#define kOfxImageEffectPluginPropFieldRenderTwiceAlways \
  "OfxImageEffectPluginPropFieldRenderTwiceAlways"
#define kOfxImageEffectPropSupportsMultiResolution "OfxImageEffectPropSupportsMultiResolution"
#define kOfxImageEffectPropSupportsTiles "OfxImageEffectPropSupportsTiles"
#define kOfxImageEffectPropTemporalClipAccess "OfxImageEffectPropTemporalClipAccess"
// A list with one depth string per index; kOfxImageEffectPropPixelDepth holds a single depth.
#define kOfxImageEffectPropSupportedPixelDepths "OfxImageEffectPropSupportedPixelDepths"
#define kOfxImageEffectPropSupportedComponents "OfxImageEffectPropSupportedComponents"
// The string differs from the macro name.
#define kOfxImageEffectPropSupportsMultipleClipDepths "OfxImageEffectPropMultipleClipDepths"
#define kOfxImageEffectPropSupportsMultipleClipPARs "OfxImageEffectPropSupportsMultipleClipPARs"
#define kOfxImageEffectPropClipPreferencesSlaveParam "OfxImageEffectPropClipPreferencesSlaveParam"
#define kOfxImageEffectPropSetableFrameRate "OfxImageEffectPropSetableFrameRate"
#define kOfxImageEffectPropSetableFielding "OfxImageEffectPropSetableFielding"
#define kOfxImageEffectPropContext "OfxImageEffectPropContext"
#define kOfxImageEffectPropPixelDepth "OfxImageEffectPropPixelDepth"
#define kOfxImageEffectPropComponents "OfxImageEffectPropComponents"
#define kOfxImageEffectPropPreMultiplication "OfxImageEffectPropPreMultiplication"
#define kOfxImageEffectPropProjectSize "OfxImageEffectPropProjectSize"
#define kOfxImageEffectPropProjectOffset "OfxImageEffectPropProjectOffset"
#define kOfxImageEffectPropProjectExtent "OfxImageEffectPropProjectExtent"
// The string differs from the macro name.
#define kOfxImageEffectPropProjectPixelAspectRatio "OfxImageEffectPropPixelAspectRatio"
#define kOfxImageEffectInstancePropEffectDuration "OfxImageEffectInstancePropEffectDuration"
#define kOfxImageEffectInstancePropSequentialRender "OfxImageEffectInstancePropSequentialRender"
#define kOfxImageEffectPropFrameRate "OfxImageEffectPropFrameRate"
#define kOfxImageEffectPropFrameRange "OfxImageEffectPropFrameRange"
#define kOfxImageEffectPropUnmappedFrameRange "OfxImageEffectPropUnmappedFrameRange"
#define kOfxImageEffectPropUnmappedFrameRate "OfxImageEffectPropUnmappedFrameRate"
#define kOfxImageEffectPropFrameStep "OfxImageEffectPropFrameStep"

// ---- Action arguments ---------------------------------------------------------------------------
#define kOfxImageEffectPropRenderScale "OfxImageEffectPropRenderScale"
// Not the same string as kOfxImagePropRegionOfDefinition, which belongs to a fetched image.
#define kOfxImageEffectPropRegionOfDefinition "OfxImageEffectPropRegionOfDefinition"
#define kOfxImageEffectPropRegionOfInterest "OfxImageEffectPropRegionOfInterest"
// Four integers in pixels, in the order of OfxRectI; the upper edges x2 and y2 lie outside the
// window.
#define kOfxImageEffectPropRenderWindow "OfxImageEffectPropRenderWindow"
#define kOfxImageEffectPropFieldToRender "OfxImageEffectPropFieldToRender"
#define kOfxImageEffectPropSequentialRenderStatus "OfxImageEffectPropSequentialRenderStatus"
#define kOfxImageEffectPropInteractiveRenderStatus "OfxImageEffectPropInteractiveRenderStatus"
#define kOfxImageEffectPropRenderQualityDraft "OfxImageEffectPropRenderQualityDraft"
// Has no "Prop" in either the macro or the string, unlike its neighbours.
#define kOfxImageEffectFrameVarying "OfxImageEffectFrameVarying"

// Prefixes of the per-clip out-arguments of the clip-preferences, regions-of-interest and
// frames-needed actions; the clip name follows the prefix.
#define kOfxImageClipPropComponentsPrefix "OfxImageClipPropComponents_"
// The clip name is appended unchanged: for the clip "Source" the key is
// "OfxImageClipPropDepth_Source".
#define kOfxImageClipPropDepthPrefix "OfxImageClipPropDepth_"
// The string has "PAR" in capitals where the macro has "Par".
#define kOfxImageClipPropParPrefix "OfxImageClipPropPAR_"
#define kOfxImageClipPropRoIPrefix "OfxImageClipPropRoI_"
#define kOfxImageClipPropFrameRangePrefix "OfxImageClipPropFrameRange_"

// ---- Clip properties ----------------------------------------------------------------------------
#define kOfxImageClipPropOptional "OfxImageClipPropOptional"
#define kOfxImageClipPropIsMask "OfxImageClipPropIsMask"
// An optional clip may have nothing attached, so read this before asking for its image.
#define kOfxImageClipPropConnected "OfxImageClipPropConnected"
// Describes the clip before the host converts it to the format agreed in the clip preferences.
#define kOfxImageClipPropUnmappedComponents "OfxImageClipPropUnmappedComponents"
#define kOfxImageClipPropUnmappedPixelDepth "OfxImageClipPropUnmappedPixelDepth"
#define kOfxImageClipPropFieldExtraction "OfxImageClipPropFieldExtraction"
#define kOfxImageClipPropFieldOrder "OfxImageClipPropFieldOrder"
#define kOfxImageClipPropContinuousSamples "OfxImageClipPropContinuousSamples"

// ---- Image properties ---------------------------------------------------------------------------
#define kOfxImagePropData "OfxImagePropData"
// Upper edges are exclusive: 0, 0, 1920, 1080 is 1920 pixels wide. The lower corner need not be 0,
// 0, so subtract x1 and y1 when addressing pixels.
#define kOfxImagePropBounds "OfxImagePropBounds"
#define kOfxImagePropRegionOfDefinition "OfxImagePropRegionOfDefinition"
// The distance in bytes from one row to the next, which may include padding or be negative, so
// never derive it from the width. With x1 = 10, y1 = 20, 8192 bytes per row and float RGBA, pixel
// (12, 21) lies 1 * 8192 + 2 * 16 = 8224 bytes after the data pointer.
#define kOfxImagePropRowBytes "OfxImagePropRowBytes"
#define kOfxImagePropPixelAspectRatio "OfxImagePropPixelAspectRatio"
#define kOfxImagePropField "OfxImagePropField"
// Names the image's content, so a plug-in can use it as a key for cached results.
#define kOfxImagePropUniqueIdentifier "OfxImagePropUniqueIdentifier"

#ifdef __cplusplus
}
#endif

#endif
