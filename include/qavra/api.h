/* What every public header needs. */
#ifndef QAVRA_API_H
#define QAVRA_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define QAVRA_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define QAVRA_BEGIN_DECLS extern "C" {
#define QAVRA_END_DECLS }
#else
#define QAVRA_BEGIN_DECLS
#define QAVRA_END_DECLS
#endif

#endif /* QAVRA_API_H */
