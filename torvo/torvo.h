// libtorvo: the device's configuration store. Items are byte strings under
// 32-bit identifiers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int open_torvo(int a, int b);
int write_torvo(int handle, unsigned int id, const void *data, int length, int flags);
int close_torvo(int handle);

#ifdef __cplusplus
}
#endif
