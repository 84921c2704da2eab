/* The declarations must also compile as plain C, as a C plug-in or host would include them. */
#include "platform/ofx/ofx_core.h"
#include "platform/ofx/ofx_image_effect.h"
#include "platform/ofx/ofx_interact.h"
#include "platform/ofx/ofx_param.h"
#include "platform/ofx/ofx_property.h"
#include "platform/ofx/ofx_services.h"

int zelvik_ofx_c_suite_sizes(void);

int zelvik_ofx_c_suite_sizes(void) {
  return (int)(sizeof(OfxPropertySuiteV1) + sizeof(OfxParameterSuiteV1) +
               sizeof(OfxImageEffectSuiteV1) + sizeof(OfxInteractSuiteV1) + sizeof(OfxDrawSuiteV1) +
               sizeof(OfxMemorySuiteV1) + sizeof(OfxMultiThreadSuiteV1) +
               sizeof(OfxMessageSuiteV2) + sizeof(OfxHost) + sizeof(OfxPlugin));
}
