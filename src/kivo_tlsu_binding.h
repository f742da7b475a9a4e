// Loading the TLS and cipher library and filling its operations record.
// The connection layer and the safe zone each hold a handle of their own.
#ifndef KIVO_TLSU_BINDING_H_
#define KIVO_TLSU_BINDING_H_

#include "kivo.h"
#include "kivo_tlsu_interface.h"

namespace kivo::internal {

// Zeroes `ops` (cb = 320), loads the library unless `*dll` already holds it
// (by its bare name, else our private copy beside libKIVO.so; a missing
// library is silent), and fills `ops` through tlsu_if_get. Its failures are
// logged as ERRORs and leave `ops` empty; `*dll` keeps whatever was loaded.
void tlsu_bind(kivo_handle_t *dll, tlsu_if_t *ops);

}  // namespace kivo::internal

#endif  // KIVO_TLSU_BINDING_H_
