// A library that has the names of libqxrtc and nothing behind them. Building it with -D<name>=<other> takes one away.

#include "engine/qxtrp/qxtrp_loader.h"

#define TEXT(name) #name
#define DEFINE(name)                              \
  QXRTC_API void hollow_##name() asm(TEXT(name)); \
  void hollow_##name() {}
QXTRP_WEBRTC_FUNCTIONS(DEFINE)
