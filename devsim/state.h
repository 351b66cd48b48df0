// Persistent state of the simulated gateway. The agent loads the library once
// per unit of work and unloads it after, so nothing may outlive a load in
// memory: values live in a key/value file and actions in a journal, both
// under the state directory ($DEVSIM_STATE_DIR, else the built-in default).
// The file is read once per load; a change made to it by another process
// while this library is loaded is seen from the next load on.
#pragma once

#include <cstddef>

// Marks an entry of the library: C linkage, the exact name looked up by dlsym.
#define DEVSIM_EXPORT extern "C" __attribute__((visibility("default")))

// Reads the value stored under key into out[cap]; 0, or -1 when absent.
int devsim_get(const char *key, char *out, size_t cap);
// Reads key, falling back to def (which is then stored) when absent; 0 or -1.
int devsim_get_or(const char *key, const char *def, char *out, size_t cap);
// Stores value under key durably; 0 or -1.
int devsim_set(const char *key, const char *value);
// Removes key (absent is fine); 0 or -1.
int devsim_del(const char *key);
// Appends one line to the journal of device actions ("reboot", "flash firmware 1234 bytes", ...).
int devsim_journal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The state directory in use.
const char *devsim_state_dir();

// Key naming shared by all entries of the library: a parameter value is kept
// under its full path, instance numbers included, for example
// "InternetGatewayDevice.DeviceInfo.SerialNumber" or
// "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress".
// The fixed entries read and write these keys (the tr181_ ones the same
// under Device., with Device.IP.Diagnostics.IPPing for the diagnostic and
// Device.IP.Interface.1.IPv4Address.1.IPAddress as the WAN address):
//   manu, oui, class, serial -> DeviceInfo.Manufacturer, .ManufacturerOUI,
//                               .ProductClass, .SerialNumber (under InternetGatewayDevice.)
//   paramkey                 -> InternetGatewayDevice.ManagementServer.ParameterKey
//   diagnostic               -> InternetGatewayDevice.IPPingDiagnostics.DiagnosticsState = "Complete"
//   wandev                   -> "devsim.wandev" (the path it reports; default above)
//   install                  -> "devsim.installed"; downsys -> "devsim.flash_size"
// Keys of the simulator itself begin with "devsim.".
// File format (one "key=value" line per key; "\\" and newline in values are
// written as "\\\\" and "\\n"): <state dir>/state; journal: <state dir>/journal,
// one action per line.
