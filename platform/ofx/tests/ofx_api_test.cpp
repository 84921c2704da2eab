// Pins the interface values that hosts and plug-ins compare: status numbers, every string
// constant, enum values and the member order of each record.
#include "platform/ofx/ofx_core.h"
#include "platform/ofx/ofx_image_effect.h"
#include "platform/ofx/ofx_interact.h"
#include "platform/ofx/ofx_param.h"
#include "platform/ofx/ofx_property.h"
#include "platform/ofx/ofx_services.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

// Checks the OpenFX declarations against literal values, so an edit that would break binary or
// string compatibility fails here instead of in a host. Numbers and strings are compared through
// tables of cases, and record layouts through sizeof and offsetof measured in pointer-sized slots.
// This function is defined in the C source beside this one; C linkage gives both sides the same
// symbol, and calling it brings the headers' compilation as C into the test. Its signature is
// repeated by hand, so a change has to be made in both places.
extern "C" int zelvik_ofx_c_suite_sizes(void);

namespace {

// One row of the status table. The name is carried along for the failure message, since two
// differing integers alone wouldn't show which constant is wrong.
struct StatusCase {
  int value;
  int expected;
  const char* name;
};

// Status codes travel between separately built binaries as bare integers, so a renumbered constant
// would compile everywhere and yet be misread by the other side. That is why the expected numbers
// are written out instead of being derived.
TEST(OfxApi, StatusCodesHaveTheStandardNumbers) {
  // The first fifteen codes run without a gap from 0 to 14, and the image format error stands
  // apart at 1000. A code inserted in the middle of the run would shift the ones after it, and
  // their rows would fail.
  const StatusCase cases[] = {
      {kOfxStatOK, 0, "OK"},
      {kOfxStatFailed, 1, "Failed"},
      {kOfxStatErrFatal, 2, "ErrFatal"},
      {kOfxStatErrUnknown, 3, "ErrUnknown"},
      {kOfxStatErrMissingHostFeature, 4, "ErrMissingHostFeature"},
      {kOfxStatErrUnsupported, 5, "ErrUnsupported"},
      {kOfxStatErrExists, 6, "ErrExists"},
      {kOfxStatErrFormat, 7, "ErrFormat"},
      {kOfxStatErrMemory, 8, "ErrMemory"},
      {kOfxStatErrBadHandle, 9, "ErrBadHandle"},
      {kOfxStatErrBadIndex, 10, "ErrBadIndex"},
      {kOfxStatErrValue, 11, "ErrValue"},
      {kOfxStatReplyYes, 12, "ReplyYes"},
      {kOfxStatReplyNo, 13, "ReplyNo"},
      {kOfxStatReplyDefault, 14, "ReplyDefault"},
      {kOfxStatErrImageFormat, 1000, "ErrImageFormat"},
  };
  // EXPECT_EQ records a failure and carries on, so one run reports each wrong code and not just
  // the first.
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
}

// One row of the string table. Using string_view makes the comparison look at the characters; with
// const char* members EXPECT_EQ would compare addresses, and two equal literals may or may not
// share one. No name is needed, because a failure prints both strings.
struct StringCase {
  std::string_view value;
  std::string_view expected;
};

// Hosts and plug-ins look up suites, actions and properties by these strings at run time, so a
// misspelt one compiles without complaint and shows up only as a failed lookup. The table writes
// out each expected text a second time for that reason.
TEST(OfxApi, StringConstantsHaveTheStandardValues) {
  // Don't work out an expected string from its macro name, because some differ.
  // kOfxImagePreMultiplied is "OfxImageAlphaPremultiplied", the kOfxImageField names start with
  // "OfxField", and kOfxImageEffectPropSupportsMultipleClipDepths has no "Supports" in its text.
  // Clip names such as "Output" have no prefix at all, and the five clip prefixes end in an
  // underscore because a clip's name is appended to them. The table isn't generated from the
  // headers, so a new constant is checked only once it has a row here.
  const StringCase cases[] = {
      // Suites.
      {kOfxPropertySuite, "OfxPropertySuite"},
      {kOfxImageEffectSuite, "OfxImageEffectSuite"},
      {kOfxParameterSuite, "OfxParameterSuite"},
      {kOfxInteractSuite, "OfxInteractSuite"},
      {kOfxDrawSuite, "OfxDrawSuite"},
      {kOfxMemorySuite, "OfxMemorySuite"},
      {kOfxMultiThreadSuite, "OfxMultiThreadSuite"},
      {kOfxMessageSuite, "OfxMessageSuite"},
      {kNukeOfxCameraSuite, "NukeOfxCameraSuite"},
      {kOfxImageEffectPluginApi, "OfxImageEffectPluginAPI"},
      // Generic actions.
      {kOfxActionLoad, "OfxActionLoad"},
      {kOfxActionDescribe, "OfxActionDescribe"},
      {kOfxActionUnload, "OfxActionUnload"},
      {kOfxActionPurgeCaches, "OfxActionPurgeCaches"},
      {kOfxActionSyncPrivateData, "OfxActionSyncPrivateData"},
      {kOfxActionCreateInstance, "OfxActionCreateInstance"},
      {kOfxActionDestroyInstance, "OfxActionDestroyInstance"},
      {kOfxActionInstanceChanged, "OfxActionInstanceChanged"},
      {kOfxActionBeginInstanceChanged, "OfxActionBeginInstanceChanged"},
      {kOfxActionEndInstanceChanged, "OfxActionEndInstanceChanged"},
      {kOfxActionBeginInstanceEdit, "OfxActionBeginInstanceEdit"},
      {kOfxActionEndInstanceEdit, "OfxActionEndInstanceEdit"},
      // Image-effect actions.
      {kOfxImageEffectActionGetRegionOfDefinition, "OfxImageEffectActionGetRegionOfDefinition"},
      {kOfxImageEffectActionGetRegionsOfInterest, "OfxImageEffectActionGetRegionsOfInterest"},
      {kOfxImageEffectActionGetTimeDomain, "OfxImageEffectActionGetTimeDomain"},
      {kOfxImageEffectActionGetFramesNeeded, "OfxImageEffectActionGetFramesNeeded"},
      {kOfxImageEffectActionGetClipPreferences, "OfxImageEffectActionGetClipPreferences"},
      {kOfxImageEffectActionIsIdentity, "OfxImageEffectActionIsIdentity"},
      {kOfxImageEffectActionRender, "OfxImageEffectActionRender"},
      {kOfxImageEffectActionBeginSequenceRender, "OfxImageEffectActionBeginSequenceRender"},
      {kOfxImageEffectActionEndSequenceRender, "OfxImageEffectActionEndSequenceRender"},
      {kOfxImageEffectActionDescribeInContext, "OfxImageEffectActionDescribeInContext"},
      // Interact actions.
      {kOfxInteractActionDraw, "OfxInteractActionDraw"},
      {kOfxInteractActionPenMotion, "OfxInteractActionPenMotion"},
      {kOfxInteractActionPenDown, "OfxInteractActionPenDown"},
      {kOfxInteractActionPenUp, "OfxInteractActionPenUp"},
      {kOfxInteractActionKeyDown, "OfxInteractActionKeyDown"},
      {kOfxInteractActionKeyUp, "OfxInteractActionKeyUp"},
      {kOfxInteractActionKeyRepeat, "OfxInteractActionKeyRepeat"},
      {kOfxInteractActionGainFocus, "OfxInteractActionGainFocus"},
      {kOfxInteractActionLoseFocus, "OfxInteractActionLoseFocus"},
      // Object types and change reasons.
      {kOfxTypeImageEffectHost, "OfxTypeImageEffectHost"},
      {kOfxTypeImageEffect, "OfxTypeImageEffect"},
      {kOfxTypeImageEffectInstance, "OfxTypeImageEffectInstance"},
      {kOfxTypeParameter, "OfxTypeParameter"},
      {kOfxTypeParameterInstance, "OfxTypeParameterInstance"},
      {kOfxTypeClip, "OfxTypeClip"},
      {kOfxTypeImage, "OfxTypeImage"},
      {kOfxChangeUserEdited, "OfxChangeUserEdited"},
      {kOfxChangePluginEdited, "OfxChangePluginEdited"},
      {kOfxChangeTime, "OfxChangeTime"},
      // Generic properties.
      {kOfxPropAPIVersion, "OfxPropAPIVersion"},
      {kOfxPropTime, "OfxPropTime"},
      {kOfxPropIsInteractive, "OfxPropIsInteractive"},
      {kOfxPluginPropFilePath, "OfxPluginPropFilePath"},
      {kOfxPropInstanceData, "OfxPropInstanceData"},
      {kOfxPropType, "OfxPropType"},
      {kOfxPropName, "OfxPropName"},
      {kOfxPropVersion, "OfxPropVersion"},
      {kOfxPropVersionLabel, "OfxPropVersionLabel"},
      {kOfxPropPluginDescription, "OfxPropPluginDescription"},
      {kOfxPropLabel, "OfxPropLabel"},
      {kOfxPropIcon, "OfxPropIcon"},
      {kOfxPropShortLabel, "OfxPropShortLabel"},
      {kOfxPropLongLabel, "OfxPropLongLabel"},
      {kOfxPropChangeReason, "OfxPropChangeReason"},
      {kOfxPropEffectInstance, "OfxPropEffectInstance"},
      {kOfxPropHostOSHandle, "OfxPropHostOSHandle"},
      // Contexts, depths, components, premultiplication, fields, thread safety.
      {kOfxImageEffectContextGenerator, "OfxImageEffectContextGenerator"},
      {kOfxImageEffectContextFilter, "OfxImageEffectContextFilter"},
      {kOfxImageEffectContextTransition, "OfxImageEffectContextTransition"},
      {kOfxImageEffectContextPaint, "OfxImageEffectContextPaint"},
      {kOfxImageEffectContextGeneral, "OfxImageEffectContextGeneral"},
      {kOfxImageEffectContextRetimer, "OfxImageEffectContextRetimer"},
      {kOfxBitDepthNone, "OfxBitDepthNone"},
      {kOfxBitDepthByte, "OfxBitDepthByte"},
      {kOfxBitDepthShort, "OfxBitDepthShort"},
      {kOfxBitDepthHalf, "OfxBitDepthHalf"},
      {kOfxBitDepthFloat, "OfxBitDepthFloat"},
      {kOfxImageComponentNone, "OfxImageComponentNone"},
      {kOfxImageComponentRGBA, "OfxImageComponentRGBA"},
      {kOfxImageComponentRGB, "OfxImageComponentRGB"},
      {kOfxImageComponentAlpha, "OfxImageComponentAlpha"},
      {kOfxImageOpaque, "OfxImageOpaque"},
      {kOfxImagePreMultiplied, "OfxImageAlphaPremultiplied"},
      {kOfxImageUnPreMultiplied, "OfxImageAlphaUnPremultiplied"},
      {kOfxImageFieldNone, "OfxFieldNone"},
      {kOfxImageFieldBoth, "OfxFieldBoth"},
      {kOfxImageFieldLower, "OfxFieldLower"},
      {kOfxImageFieldUpper, "OfxFieldUpper"},
      {kOfxImageFieldSingle, "OfxFieldSingle"},
      {kOfxImageFieldDoubled, "OfxFieldDoubled"},
      {kOfxImageFieldExtractBoth, "OfxFieldExtractBoth"},
      {kOfxImageFieldExtractSingle, "OfxFieldExtractSingle"},
      {kOfxImageFieldExtractDoubled, "OfxFieldExtractDoubled"},
      {kOfxImageEffectRenderUnsafe, "OfxImageEffectRenderUnsafe"},
      {kOfxImageEffectRenderInstanceSafe, "OfxImageEffectRenderInstanceSafe"},
      {kOfxImageEffectRenderFullySafe, "OfxImageEffectRenderFullySafe"},
      {kOfxImageEffectOutputClipName, "Output"},
      {kOfxImageEffectSimpleSourceClipName, "Source"},
      {kOfxImageEffectTransitionSourceFromClipName, "SourceFrom"},
      {kOfxImageEffectTransitionSourceToClipName, "SourceTo"},
      {kOfxImageEffectTransitionParamName, "Transition"},
      {kOfxImageEffectRetimerParamName, "SourceTime"},
      // Image-effect properties.
      {kOfxImageEffectHostPropIsBackground, "OfxImageEffectHostPropIsBackground"},
      {kOfxImageEffectPropSupportsOverlays, "OfxImageEffectPropSupportsOverlays"},
      {kOfxImageEffectPropSupportedContexts, "OfxImageEffectPropSupportedContexts"},
      {kOfxImageEffectPropPluginHandle, "OfxImageEffectPropPluginHandle"},
      {kOfxImageEffectPluginPropGrouping, "OfxImageEffectPluginPropGrouping"},
      {kOfxImageEffectPluginPropSingleInstance, "OfxImageEffectPluginPropSingleInstance"},
      {kOfxImageEffectPluginRenderThreadSafety, "OfxImageEffectPluginRenderThreadSafety"},
      {kOfxImageEffectPluginPropHostFrameThreading, "OfxImageEffectPluginPropHostFrameThreading"},
      {kOfxImageEffectPluginPropOverlayInteractV1, "OfxImageEffectPluginPropOverlayInteractV1"},
      {kOfxImageEffectPluginPropFieldRenderTwiceAlways,
       "OfxImageEffectPluginPropFieldRenderTwiceAlways"},
      {kOfxImageEffectPropSupportsMultiResolution, "OfxImageEffectPropSupportsMultiResolution"},
      {kOfxImageEffectPropSupportsTiles, "OfxImageEffectPropSupportsTiles"},
      {kOfxImageEffectPropTemporalClipAccess, "OfxImageEffectPropTemporalClipAccess"},
      {kOfxImageEffectPropSupportedPixelDepths, "OfxImageEffectPropSupportedPixelDepths"},
      {kOfxImageEffectPropSupportedComponents, "OfxImageEffectPropSupportedComponents"},
      {kOfxImageEffectPropSupportsMultipleClipDepths, "OfxImageEffectPropMultipleClipDepths"},
      {kOfxImageEffectPropSupportsMultipleClipPARs, "OfxImageEffectPropSupportsMultipleClipPARs"},
      {kOfxImageEffectPropClipPreferencesSlaveParam, "OfxImageEffectPropClipPreferencesSlaveParam"},
      {kOfxImageEffectPropSetableFrameRate, "OfxImageEffectPropSetableFrameRate"},
      {kOfxImageEffectPropSetableFielding, "OfxImageEffectPropSetableFielding"},
      {kOfxImageEffectPropContext, "OfxImageEffectPropContext"},
      {kOfxImageEffectPropPixelDepth, "OfxImageEffectPropPixelDepth"},
      {kOfxImageEffectPropComponents, "OfxImageEffectPropComponents"},
      {kOfxImageEffectPropPreMultiplication, "OfxImageEffectPropPreMultiplication"},
      {kOfxImageEffectPropProjectSize, "OfxImageEffectPropProjectSize"},
      {kOfxImageEffectPropProjectOffset, "OfxImageEffectPropProjectOffset"},
      {kOfxImageEffectPropProjectExtent, "OfxImageEffectPropProjectExtent"},
      {kOfxImageEffectPropProjectPixelAspectRatio, "OfxImageEffectPropPixelAspectRatio"},
      {kOfxImageEffectInstancePropEffectDuration, "OfxImageEffectInstancePropEffectDuration"},
      {kOfxImageEffectInstancePropSequentialRender, "OfxImageEffectInstancePropSequentialRender"},
      {kOfxImageEffectPropFrameRate, "OfxImageEffectPropFrameRate"},
      {kOfxImageEffectPropFrameRange, "OfxImageEffectPropFrameRange"},
      {kOfxImageEffectPropUnmappedFrameRange, "OfxImageEffectPropUnmappedFrameRange"},
      {kOfxImageEffectPropUnmappedFrameRate, "OfxImageEffectPropUnmappedFrameRate"},
      {kOfxImageEffectPropFrameStep, "OfxImageEffectPropFrameStep"},
      {kOfxImageEffectPropRenderScale, "OfxImageEffectPropRenderScale"},
      {kOfxImageEffectPropRegionOfDefinition, "OfxImageEffectPropRegionOfDefinition"},
      {kOfxImageEffectPropRegionOfInterest, "OfxImageEffectPropRegionOfInterest"},
      {kOfxImageEffectPropRenderWindow, "OfxImageEffectPropRenderWindow"},
      {kOfxImageEffectPropFieldToRender, "OfxImageEffectPropFieldToRender"},
      {kOfxImageEffectPropSequentialRenderStatus, "OfxImageEffectPropSequentialRenderStatus"},
      {kOfxImageEffectPropInteractiveRenderStatus, "OfxImageEffectPropInteractiveRenderStatus"},
      {kOfxImageEffectPropRenderQualityDraft, "OfxImageEffectPropRenderQualityDraft"},
      {kOfxImageEffectFrameVarying, "OfxImageEffectFrameVarying"},
      {kOfxImageClipPropComponentsPrefix, "OfxImageClipPropComponents_"},
      {kOfxImageClipPropDepthPrefix, "OfxImageClipPropDepth_"},
      {kOfxImageClipPropParPrefix, "OfxImageClipPropPAR_"},
      {kOfxImageClipPropRoIPrefix, "OfxImageClipPropRoI_"},
      {kOfxImageClipPropFrameRangePrefix, "OfxImageClipPropFrameRange_"},
      // Clip and image properties.
      {kOfxImageClipPropOptional, "OfxImageClipPropOptional"},
      {kOfxImageClipPropIsMask, "OfxImageClipPropIsMask"},
      {kOfxImageClipPropConnected, "OfxImageClipPropConnected"},
      {kOfxImageClipPropUnmappedComponents, "OfxImageClipPropUnmappedComponents"},
      {kOfxImageClipPropUnmappedPixelDepth, "OfxImageClipPropUnmappedPixelDepth"},
      {kOfxImageClipPropFieldExtraction, "OfxImageClipPropFieldExtraction"},
      {kOfxImageClipPropFieldOrder, "OfxImageClipPropFieldOrder"},
      {kOfxImageClipPropContinuousSamples, "OfxImageClipPropContinuousSamples"},
      {kOfxImagePropData, "OfxImagePropData"},
      {kOfxImagePropBounds, "OfxImagePropBounds"},
      {kOfxImagePropRegionOfDefinition, "OfxImagePropRegionOfDefinition"},
      {kOfxImagePropRowBytes, "OfxImagePropRowBytes"},
      {kOfxImagePropPixelAspectRatio, "OfxImagePropPixelAspectRatio"},
      {kOfxImagePropField, "OfxImagePropField"},
      {kOfxImagePropUniqueIdentifier, "OfxImagePropUniqueIdentifier"},
      // Parameter types.
      {kOfxParamTypeInteger, "OfxParamTypeInteger"},
      {kOfxParamTypeDouble, "OfxParamTypeDouble"},
      {kOfxParamTypeBoolean, "OfxParamTypeBoolean"},
      {kOfxParamTypeChoice, "OfxParamTypeChoice"},
      {kOfxParamTypeRGBA, "OfxParamTypeRGBA"},
      {kOfxParamTypeRGB, "OfxParamTypeRGB"},
      {kOfxParamTypeDouble2D, "OfxParamTypeDouble2D"},
      {kOfxParamTypeInteger2D, "OfxParamTypeInteger2D"},
      {kOfxParamTypeDouble3D, "OfxParamTypeDouble3D"},
      {kOfxParamTypeInteger3D, "OfxParamTypeInteger3D"},
      {kOfxParamTypeString, "OfxParamTypeString"},
      {kOfxParamTypeCustom, "OfxParamTypeCustom"},
      {kOfxParamTypeGroup, "OfxParamTypeGroup"},
      {kOfxParamTypePage, "OfxParamTypePage"},
      {kOfxParamTypePushButton, "OfxParamTypePushButton"},
      {kOfxParamTypeParametric, "OfxParamTypeParametric"},
      // Parameter host properties.
      {kOfxParamHostPropSupportsCustomAnimation, "OfxParamHostPropSupportsCustomAnimation"},
      {kOfxParamHostPropSupportsStringAnimation, "OfxParamHostPropSupportsStringAnimation"},
      {kOfxParamHostPropSupportsChoiceAnimation, "OfxParamHostPropSupportsChoiceAnimation"},
      {kOfxParamHostPropSupportsBooleanAnimation, "OfxParamHostPropSupportsBooleanAnimation"},
      {kOfxParamHostPropSupportsCustomInteract, "OfxParamHostPropSupportsCustomInteract"},
      {kOfxParamHostPropMaxParameters, "OfxParamHostPropMaxParameters"},
      {kOfxParamHostPropMaxPages, "OfxParamHostPropMaxPages"},
      {kOfxParamHostPropPageRowColumnCount, "OfxParamHostPropPageRowColumnCount"},
      // Parameter properties and their values.
      {kOfxParamPropType, "OfxParamPropType"},
      {kOfxParamPropAnimates, "OfxParamPropAnimates"},
      {kOfxParamPropCanUndo, "OfxParamPropCanUndo"},
      {kOfxParamPropIsAnimating, "OfxParamPropIsAnimating"},
      {kOfxParamPropIsAutoKeying, "OfxParamPropIsAutoKeying"},
      {kOfxParamPropPersistant, "OfxParamPropPersistant"},
      {kOfxParamPropEvaluateOnChange, "OfxParamPropEvaluateOnChange"},
      {kOfxParamPropPluginMayWrite, "OfxParamPropPluginMayWrite"},
      {kOfxParamPropCacheInvalidation, "OfxParamPropCacheInvalidation"},
      {kOfxParamPropSecret, "OfxParamPropSecret"},
      {kOfxParamPropScriptName, "OfxParamPropScriptName"},
      {kOfxParamPropHint, "OfxParamPropHint"},
      {kOfxParamPropDefault, "OfxParamPropDefault"},
      {kOfxParamPropParent, "OfxParamPropParent"},
      {kOfxParamPropGroupOpen, "OfxParamPropGroupOpen"},
      {kOfxParamPropEnabled, "OfxParamPropEnabled"},
      {kOfxParamPropDataPtr, "OfxParamPropDataPtr"},
      {kOfxParamPropChoiceOption, "OfxParamPropChoiceOption"},
      {kOfxParamPropMin, "OfxParamPropMin"},
      {kOfxParamPropMax, "OfxParamPropMax"},
      {kOfxParamPropDisplayMin, "OfxParamPropDisplayMin"},
      {kOfxParamPropDisplayMax, "OfxParamPropDisplayMax"},
      {kOfxParamPropIncrement, "OfxParamPropIncrement"},
      {kOfxParamPropDigits, "OfxParamPropDigits"},
      {kOfxParamPropDimensionLabel, "OfxParamPropDimensionLabel"},
      {kOfxParamPropDoubleType, "OfxParamPropDoubleType"},
      {kOfxParamPropDefaultCoordinateSystem, "OfxParamPropDefaultCoordinateSystem"},
      {kOfxParamPropShowTimeMarker, "OfxParamPropShowTimeMarker"},
      {kOfxParamPropPageChild, "OfxParamPropPageChild"},
      {kOfxParamPropStringMode, "OfxParamPropStringMode"},
      {kOfxParamPropStringFilePathExists, "OfxParamPropStringFilePathExists"},
      {kOfxParamPropInteractV1, "OfxParamPropInteractV1"},
      {kOfxParamPropInteractSize, "OfxParamPropInteractSize"},
      {kOfxParamPropInteractSizeAspect, "OfxParamPropInteractSizeAspect"},
      {kOfxParamPropInteractMinimumSize, "OfxParamPropInteractMinimumSize"},
      {kOfxParamPropInteractPreferedSize, "OfxParamPropInteractPreferedSize"},
      {kOfxParamPropHasHostOverlayHandle, "OfxParamPropHasHostOverlayHandle"},
      {kOfxParamPropUseHostOverlayHandle, "kOfxParamPropUseHostOverlayHandle"},
      {kOfxPluginPropParamPageOrder, "OfxPluginPropParamPageOrder"},
      {kOfxParamInvalidateValueChange, "OfxParamInvalidateValueChange"},
      {kOfxParamInvalidateValueChangeToEnd, "OfxParamInvalidateValueChangeToEnd"},
      {kOfxParamInvalidateAll, "OfxParamInvalidateAll"},
      {kOfxParamDoubleTypePlain, "OfxParamDoubleTypePlain"},
      {kOfxParamDoubleTypeScale, "OfxParamDoubleTypeScale"},
      {kOfxParamDoubleTypeAngle, "OfxParamDoubleTypeAngle"},
      {kOfxParamDoubleTypeTime, "OfxParamDoubleTypeTime"},
      {kOfxParamDoubleTypeAbsoluteTime, "OfxParamDoubleTypeAbsoluteTime"},
      {kOfxParamDoubleTypeX, "OfxParamDoubleTypeX"},
      {kOfxParamDoubleTypeXAbsolute, "OfxParamDoubleTypeXAbsolute"},
      {kOfxParamDoubleTypeY, "OfxParamDoubleTypeY"},
      {kOfxParamDoubleTypeYAbsolute, "OfxParamDoubleTypeYAbsolute"},
      {kOfxParamDoubleTypeXY, "OfxParamDoubleTypeXY"},
      {kOfxParamDoubleTypeXYAbsolute, "OfxParamDoubleTypeXYAbsolute"},
      {kOfxParamCoordinatesCanonical, "OfxParamCoordinatesCanonical"},
      {kOfxParamCoordinatesNormalised, "OfxParamCoordinatesNormalised"},
      {kOfxParamStringIsSingleLine, "OfxParamStringIsSingleLine"},
      {kOfxParamStringIsMultiLine, "OfxParamStringIsMultiLine"},
      {kOfxParamStringIsFilePath, "OfxParamStringIsFilePath"},
      {kOfxParamStringIsDirectoryPath, "OfxParamStringIsDirectoryPath"},
      {kOfxParamStringIsLabel, "OfxParamStringIsLabel"},
      {kOfxParamStringIsRichTextFormat, "OfxParamStringIsRichTextFormat"},
      // Interact properties.
      {kOfxInteractPropSlaveToParam, "OfxInteractPropSlaveToParam"},
      {kOfxInteractPropPixelScale, "OfxInteractPropPixelScale"},
      {kOfxInteractPropBackgroundColour, "OfxInteractPropBackgroundColour"},
      {kOfxInteractPropSuggestedColour, "OfxInteractPropSuggestedColour"},
      {kOfxInteractPropPenPosition, "OfxInteractPropPenPosition"},
      {kOfxInteractPropPenViewportPosition, "OfxInteractPropPenViewportPosition"},
      {kOfxInteractPropPenPressure, "OfxInteractPropPenPressure"},
      {kOfxInteractPropBitDepth, "OfxInteractPropBitDepth"},
      {kOfxInteractPropHasAlpha, "OfxInteractPropHasAlpha"},
      {kOfxInteractPropDrawContext, "OfxInteractPropDrawContext"},
      {kOfxPropKeySym, "kOfxPropKeySym"},
      {kOfxPropKeyString, "kOfxPropKeyString"},
      // Message types.
      {kOfxMessageFatal, "OfxMessageFatal"},
      {kOfxMessageError, "OfxMessageError"},
      {kOfxMessageWarning, "OfxMessageWarning"},
      {kOfxMessageMessage, "OfxMessageMessage"},
      {kOfxMessageLog, "OfxMessageLog"},
      {kOfxMessageQuestion, "OfxMessageQuestion"},
  };
  // Compares length and characters, so a difference in case or a lost trailing underscore fails as
  // well.
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected);
}

// Enum values are passed as numbers through the draw suite, so they matter as much as member order
// does. For the three enums that count up from 0, the test pins the ends instead of listing every
// value.
TEST(OfxApi, DrawEnumsHaveTheStandardValues) {
  // With the first colour at 0 and the last at 6, an enumerator added in between without a number
  // of its own would not move the others, since each value in the header is explicit. What fails
  // here is a renumbering of either end.
  EXPECT_EQ(kOfxStandardColourOverlayBackground, 0);
  EXPECT_EQ(kOfxStandardColourOverlayText, 6);
  EXPECT_EQ(kOfxDrawLineStipplePatternSolid, 0);
  // Five patterns numbered from 0 put the last one at 4.
  EXPECT_EQ(kOfxDrawLineStipplePatternDotDash, 4);
  EXPECT_EQ(kOfxDrawPrimitiveLines, 0);
  // Rectangle is checked besides the two ends because it sits where the primitives change from
  // lines to closed shapes: lines, strip and loop take 0 to 2, so it has to be 3.
  EXPECT_EQ(kOfxDrawPrimitiveRectangle, 3);
  EXPECT_EQ(kOfxDrawPrimitiveEllipse, 5);
  // The expected value is built from the single flags, which checks the relation as well as the
  // number: 0x01 | 0x02 = 0x03. Should one flag change without the combined one, the two sides
  // would differ.
  EXPECT_EQ(kOfxDrawTextAlignmentCenterH, kOfxDrawTextAlignmentLeft | kOfxDrawTextAlignmentRight);
  // Vertical centring combines top with baseline, 0x04 | 0x10 = 0x14. Replacing baseline with
  // bottom would give 0x0C and fail.
  EXPECT_EQ(kOfxDrawTextAlignmentCenterV, kOfxDrawTextAlignmentTop | kOfxDrawTextAlignmentBaseline);
  // Bottom isn't part of either centred value, so the two checks above say nothing about it and it
  // gets its own.
  EXPECT_EQ(kOfxDrawTextAlignmentBottom, 0x08);
  // The language leaves the size of such an enum to the compiler, and values from 0 to 5 would fit
  // into one byte. Some compilers have a setting that shrinks enums this way; a plug-in built with
  // it would disagree with the host about the type of draw's argument.
  EXPECT_EQ(sizeof(OfxDrawPrimitive), sizeof(int));
  EXPECT_EQ(kOfxImageEffectPluginApiVersion, 1);
  // The two infinity flags are the limits of int itself. They mark an unbounded range, so code has
  // to test for them before doing arithmetic: adding 1 to the upper one would overflow.
  EXPECT_EQ(kOfxFlagInfiniteMax, INT_MAX);
  EXPECT_EQ(kOfxFlagInfiniteMin, INT_MIN);
}

// Turns a member's position into its byte offset. It holds because the suites consist solely of
// function pointers, taken to be as large as void*, which leaves no padding between them. With
// 8-byte pointers slot(3) is 24; with 4-byte pointers it is 12, so the suite checks don't depend
// on the pointer size. Passing the number of members gives the size of the whole record.
constexpr std::size_t slot(std::size_t index) {
  return index * sizeof(void*);
}

// Suites are read by position, so each member must sit at its place in the standard's order.
TEST(OfxApi, SuiteMembersSitInTheStandardOrder) {
  // The size check catches a member added or removed anywhere, even at the end, where no offset
  // would move. Eighteen slots are four single setters, four for N values, four single getters,
  // four for N values, then reset and dimension.
  EXPECT_EQ(sizeof(OfxPropertySuiteV1), slot(18));
  EXPECT_EQ(offsetof(OfxPropertySuiteV1, propSetPointer), slot(0));
  // The last of the single setters. Pointer, string and double come before it in slots 0 to 2.
  EXPECT_EQ(offsetof(OfxPropertySuiteV1, propSetInt), slot(3));
  // Closes the second group of four, so all setters together fill slots 0 to 7.
  EXPECT_EQ(offsetof(OfxPropertySuiteV1, propSetIntN), slot(7));
  // Marks the border between writing and reading. If a setter were added above it, this offset
  // would become slot(9) and a plug-in asking for a pointer would call the wrong function.
  EXPECT_EQ(offsetof(OfxPropertySuiteV1, propGetPointer), slot(8));
  EXPECT_EQ(offsetof(OfxPropertySuiteV1, propGetString), slot(9));
  // The getters repeat the setters' order of types eight slots further on: propSetIntN is at 7, so
  // propGetIntN is at 15.
  EXPECT_EQ(offsetof(OfxPropertySuiteV1, propGetIntN), slot(15));
  EXPECT_EQ(offsetof(OfxPropertySuiteV1, propReset), slot(16));
  EXPECT_EQ(offsetof(OfxPropertySuiteV1, propGetDimension), slot(17));

  // The parameter suite also has eighteen members, so its size equals that of the property suite;
  // only the offsets below tell the two layouts apart.
  EXPECT_EQ(sizeof(OfxParameterSuiteV1), slot(18));
  EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramDefine), slot(0));
  EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramGetHandle), slot(1));
  // The two functions that fetch property sets have similar names but take different kinds of
  // handle. Slot 2 works on the whole set and slot 3 on one parameter, so exchanging them would
  // hand a function the wrong object.
  EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramSetGetPropertySet), slot(2));
  EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramGetPropertySet), slot(3));
  // paramGetValue and paramSetValue have exactly the same C type, a handle followed by variable
  // arguments, so the compiler would accept either in the other's place. The position is what
  // tells reading from writing, hence the checks at 4 and 8.
  EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramGetValue), slot(4));
  EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramGetValueAtTime), slot(5));
  // Slot 8 follows from the four reading functions in slots 4 to 7: value, value at time,
  // derivative and integral.
  EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramSetValue), slot(8));
  EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramSetValueAtTime), slot(9));
  // Five key functions fill slots 10 to 14 after paramSetValueAtTime at 9, which puts the copy at
  // 15. A key function added or dropped would move it.
  EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramCopy), slot(15));
  // The last member: slot 17 plus one pointer gives the eighteen slots of the size check.
  EXPECT_EQ(offsetof(OfxParameterSuiteV1, paramEditEnd), slot(17));

  // Thirteen members, checked one after another from slot 0 to slot 9 and then at the last slot.
  EXPECT_EQ(sizeof(OfxImageEffectSuiteV1), slot(13));
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, getPropertySet), slot(0));
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, getParamSet), slot(1));
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, clipDefine), slot(2));
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, clipGetHandle), slot(3));
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, clipGetPropertySet), slot(4));
  // Fetching and releasing an image sit side by side at 5 and 6, so a shift by one would turn a
  // request for an image into a release.
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, clipGetImage), slot(5));
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, clipReleaseImage), slot(6));
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, clipGetRegionOfDefinition), slot(7));
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, abort), slot(8));
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, imageMemoryAlloc), slot(9));
  // The last of the four image memory functions, which begin at slot 9; 12 is also the highest
  // index that a size of thirteen slots allows.
  EXPECT_EQ(offsetof(OfxImageEffectSuiteV1, imageMemoryUnlock), slot(12));

  // A suite this small has all three offsets checked. Swapping buffers and redrawing have the same
  // signature, so exchanging them would bring no compile error, only the wrong effect at run time.
  EXPECT_EQ(sizeof(OfxInteractSuiteV1), slot(3));
  EXPECT_EQ(offsetof(OfxInteractSuiteV1, interactSwapBuffers), slot(0));
  EXPECT_EQ(offsetof(OfxInteractSuiteV1, interactRedraw), slot(1));
  EXPECT_EQ(offsetof(OfxInteractSuiteV1, interactGetPropertySet), slot(2));

  // Six members: the colour getter and three setters in slots 0 to 3, then the two functions that
  // draw.
  EXPECT_EQ(sizeof(OfxDrawSuiteV1), slot(6));
  EXPECT_EQ(offsetof(OfxDrawSuiteV1, getColour), slot(0));
  // Being at slot 3 leaves exactly three places before it, for getColour, setColour and
  // setLineWidth.
  EXPECT_EQ(offsetof(OfxDrawSuiteV1, setLineStipple), slot(3));
  EXPECT_EQ(offsetof(OfxDrawSuiteV1, draw), slot(4));
  EXPECT_EQ(offsetof(OfxDrawSuiteV1, drawText), slot(5));

  // Allocation and release are the only two members, so the record is 16 bytes with 8-byte
  // pointers.
  EXPECT_EQ(sizeof(OfxMemorySuiteV1), slot(2));
  EXPECT_EQ(sizeof(OfxMultiThreadSuiteV1), slot(9));
  // This member returns a plain int while its neighbours return a status, so a shift here would
  // make a caller take a status for a yes or no. Slot 3 also ends the threading half; the five
  // mutex functions follow in slots 4 to 8.
  EXPECT_EQ(offsetof(OfxMultiThreadSuiteV1, multiThreadIsSpawnedThread), slot(3));
  EXPECT_EQ(offsetof(OfxMultiThreadSuiteV1, mutexTryLock), slot(8));
  // Version 1 has just the message function. Version 2 adds two members after it, so the sizes of
  // one and three slots keep the versions from being mixed up or merged.
  EXPECT_EQ(sizeof(OfxMessageSuiteV1), slot(1));
  EXPECT_EQ(sizeof(OfxMessageSuiteV2), slot(3));
  // The call matters more than the number: it links only if the C source compiled against the same
  // headers. With 8-byte pointers the sum would be 72 slots in eight suites, 576 bytes, plus 16
  // for the host and 48 for the plug-in record, 640 in all. The check asks merely for a positive
  // value, so it need not change when a suite grows.
  EXPECT_GT(zelvik_ofx_c_suite_sizes(), 0);
}

// These two records are handed across directly, the host's to the plug-in and the plug-in's to the
// host, before any suite has been fetched. A wrong offset here would break the very first contact
// between them.
TEST(OfxApi, HostAndPluginRecordsHaveTheStandardLayout) {
  EXPECT_EQ(offsetof(OfxHost, host), 0u);
  // The host's property set handle comes first and takes one pointer, so the function that fetches
  // suites starts at slot 1.
  EXPECT_EQ(offsetof(OfxHost, fetchSuite), slot(1));
  EXPECT_EQ(sizeof(OfxHost), slot(2));

  // pluginApi, apiVersion (int, padded), pluginIdentifier, two unsigned versions, two pointers.
  EXPECT_EQ(offsetof(OfxPlugin, pluginApi), 0u);
  // The offsets of this record are plain byte counts because it mixes ints with pointers, so
  // slot() can't describe each member. They hold where pointers take 8 bytes: the API string
  // pointer fills 0 to 7, and the version starts at 8.
  EXPECT_EQ(offsetof(OfxPlugin, apiVersion), 8u);
  // The int version ends at byte 12, but an 8-byte pointer has to start at a multiple of 8, so
  // four bytes of padding move the identifier to 16. Packing the struct would put it at 12 and
  // fail.
  EXPECT_EQ(offsetof(OfxPlugin, pluginIdentifier), 16u);
  EXPECT_EQ(offsetof(OfxPlugin, pluginVersionMajor), 24u);
  // The two 4-byte version numbers share one 8-byte unit, 24 to 31, so no padding is needed before
  // the function pointer at 32.
  EXPECT_EQ(offsetof(OfxPlugin, pluginVersionMinor), 28u);
  EXPECT_EQ(offsetof(OfxPlugin, setHost), 32u);
  EXPECT_EQ(offsetof(OfxPlugin, mainEntry), 40u);
  // The last pointer starts at 40 and ends at 48, already a multiple of 8, so there is no padding
  // at the end. A field appended to the record would show up here even though no earlier offset
  // moves.
  EXPECT_EQ(sizeof(OfxPlugin), 48u);

  // Rectangles and colours are passed as bare memory, so they must hold four numbers and nothing
  // more: 16 bytes for the int rectangle where int has 4 bytes, and 32 for the double one.
  EXPECT_EQ(sizeof(OfxRectI), 4 * sizeof(int));
  EXPECT_EQ(sizeof(OfxRectD), 4 * sizeof(double));
  // Four floats without padding, 16 bytes. The draw suite passes colours by pointer, so a record
  // of doubles would have the other side read halves of numbers.
  EXPECT_EQ(sizeof(OfxRGBAColourF), 4 * sizeof(float));
}

}  // namespace
