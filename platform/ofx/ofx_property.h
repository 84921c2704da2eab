// The property suite: typed, multi-dimensional values on every host object.
#ifndef ZELVIK_PLATFORM_OFX_OFX_PROPERTY_H
#define ZELVIK_PLATFORM_OFX_OFX_PROPERTY_H

#include "platform/ofx/ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares the suite through which hosts and plug-ins read and write named values on a property
// set. The caller picks the function by the value's type, names the property by a string, and
// addresses one element by index or several by count. Each function returns a status, and results
// of the getters come back through pointers, so an output should be used only after the status has
// been checked. The order of the members is the binary interface.
#define kOfxPropertySuite "OfxPropertySuite"

// Members in interface order: setters (single, then N-at-once), getters (single, then N),
// then reset and dimension. Strings handed out by the host stay valid until the property changes.
typedef struct OfxPropertySuiteV1 {
  OfxStatus (*propSetPointer)(OfxPropertySetHandle properties, const char* property, int index,
                              void* value);
  OfxStatus (*propSetString)(OfxPropertySetHandle properties, const char* property, int index,
                             const char* value);
  OfxStatus (*propSetDouble)(OfxPropertySetHandle properties, const char* property, int index,
                             double value);
  OfxStatus (*propSetInt)(OfxPropertySetHandle properties, const char* property, int index,
                          int value);
  // Here the third argument is a count, whereas in the single setters it is an index. Both are
  // ints, so the compiler won't notice when one is passed for the other.
  OfxStatus (*propSetPointerN)(OfxPropertySetHandle properties, const char* property, int count,
                               void* const* value);
  OfxStatus (*propSetStringN)(OfxPropertySetHandle properties, const char* property, int count,
                              const char* const* value);
  OfxStatus (*propSetDoubleN)(OfxPropertySetHandle properties, const char* property, int count,
                              const double* value);
  OfxStatus (*propSetIntN)(OfxPropertySetHandle properties, const char* property, int count,
                           const int* value);
  OfxStatus (*propGetPointer)(OfxPropertySetHandle properties, const char* property, int index,
                              void** value);
  // The pointer that comes back isn't const, yet the text belongs to the host: don't write to it
  // or free it, and copy it if it has to outlive a change to the property.
  OfxStatus (*propGetString)(OfxPropertySetHandle properties, const char* property, int index,
                             char** value);
  OfxStatus (*propGetDouble)(OfxPropertySetHandle properties, const char* property, int index,
                             double* value);
  OfxStatus (*propGetInt)(OfxPropertySetHandle properties, const char* property, int index,
                          int* value);
  // The caller supplies the array, which needs room for count elements. When the number isn't
  // fixed, ask propGetDimension first and size the array from its answer.
  OfxStatus (*propGetPointerN)(OfxPropertySetHandle properties, const char* property, int count,
                               void** value);
  OfxStatus (*propGetStringN)(OfxPropertySetHandle properties, const char* property, int count,
                              char** value);
  OfxStatus (*propGetDoubleN)(OfxPropertySetHandle properties, const char* property, int count,
                              double* value);
  OfxStatus (*propGetIntN)(OfxPropertySetHandle properties, const char* property, int count,
                           int* value);
  OfxStatus (*propReset)(OfxPropertySetHandle properties, const char* property);
  OfxStatus (*propGetDimension)(OfxPropertySetHandle properties, const char* property, int* count);
} OfxPropertySuiteV1;

#ifdef __cplusplus
}
#endif

#endif
