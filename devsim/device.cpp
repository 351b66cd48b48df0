// The fixed entries of the simulated gateway: device identity, first-install
// check, parameter key, flash, reboot, factory reset, uploads, commands and
// the diagnostic. Nothing touches the host: actions go to the journal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <cwmpd/devlib.h>
#include "devsim/state.h"

namespace {

// The keys the fixed entries keep their data under: the model's own paths,
// so that a fixed entry and the parameter of the same name agree. The
// TR-181 model names the tr181_ entries (examples/gen_model_tr181.py), which
// is how the library knows which model the agent serves.
struct RootKeys {
    const char *manufacturer, *oui, *product_class, *serial, *paramkey, *diag_state, *wan_param;
};

constexpr RootKeys TR098 = {
    "InternetGatewayDevice.DeviceInfo.Manufacturer",
    "InternetGatewayDevice.DeviceInfo.ManufacturerOUI",
    "InternetGatewayDevice.DeviceInfo.ProductClass",
    "InternetGatewayDevice.DeviceInfo.SerialNumber",
    "InternetGatewayDevice.ManagementServer.ParameterKey",
    "InternetGatewayDevice.IPPingDiagnostics.DiagnosticsState",
    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress",
};

constexpr RootKeys TR181 = {
    "Device.DeviceInfo.Manufacturer",
    "Device.DeviceInfo.ManufacturerOUI",
    "Device.DeviceInfo.ProductClass",
    "Device.DeviceInfo.SerialNumber",
    "Device.ManagementServer.ParameterKey",
    "Device.IP.Diagnostics.IPPing.DiagnosticsState",
    // IP.Interface 1 is the WAN interface of the TR-181 model.
    "Device.IP.Interface.1.IPv4Address.1.IPAddress",
};

constexpr const char *KEY_INSTALLED = "devsim.installed";
constexpr const char *KEY_WANDEV = "devsim.wandev";
constexpr const char *KEY_FLASH_SIZE = "devsim.flash_size";

constexpr const char *DEFAULT_FLASH_SIZE = "8388608";
constexpr int PARAMKEY_MAX = 32; // a CWMP ParameterKey has at most 32 characters

// Reads one identity text (manu, oui, class, serial) into the agent's area.
int identity(int op, void *area, const char *key, const char *def)
{
    if (op != DEVLIB_OP_GET || !area)
        return -1;
    return devsim_get_or(key, def, static_cast<char *>(area), DEVLIB_ID_SIZE);
}

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320), bit by bit:
// the journal's checksum of a flashed image, comparable with any zlib.
uint32_t crc32_of(const char *data, int length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < length; i++) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Keeps a flashed image beside the state, so tests can compare its bytes,
// and journals its length and checksum.
int flash_image(const char *what, const char *file, const char *image, int length)
{
    if (!image || length < 0)
        return -1;
    std::string path = std::string(devsim_state_dir()) + "/" + file;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return -1;
    fchmod(fileno(f), 0600); // a configuration image can hold secrets
    bool ok = fwrite(image, 1, static_cast<size_t>(length), f) == static_cast<size_t>(length);
    ok = (fclose(f) == 0) && ok;
    if (!ok)
        return -1;
    devsim_journal("flash %s %d bytes crc32 %08x", what, length,
                   static_cast<unsigned>(crc32_of(image, length)));
    return 0;
}

int count_up(const char *key)
{
    char buf[32] = "0";
    devsim_get(key, buf, sizeof buf);
    char next[32];
    snprintf(next, sizeof next, "%ld", strtol(buf, nullptr, 10) + 1);
    return devsim_set(key, next);
}

// A secret is not copied into an uploaded configuration file.
bool secret_key(const std::string &key)
{
    return key.find("Password") != std::string::npos || key.find("Passphrase") != std::string::npos ||
           key.find("PreSharedKey") != std::string::npos || key.find("WEPKey") != std::string::npos;
}

// Appends the whole file to out (nothing when it cannot be read).
void read_file(const std::string &path, std::string &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
}

// Fills text[capacity] with the tail of a file (the newest part), NUL-terminated.
int file_tail(const std::string &path, char *text, int capacity, const char *header)
{
    if (!text || capacity <= 0)
        return -1;
    std::string body = header;
    read_file(path, body);
    size_t cap = static_cast<size_t>(capacity) - 1;
    if (body.size() > cap)
        body.erase(0, body.size() - cap);
    memcpy(text, body.data(), body.size());
    text[body.size()] = '\0';
    return 0;
}

// The identity texts are the same device's under either root: each model
// keeps them under its own DeviceInfo paths, with the same defaults.
int manu_of(const RootKeys &k, int op, void *area) { return identity(op, area, k.manufacturer, "Zorb Networks"); }
int oui_of(const RootKeys &k, int op, void *area) { return identity(op, area, k.oui, "00259E"); }
int class_of(const RootKeys &k, int op, void *area) { return identity(op, area, k.product_class, "ZR-1000"); }
int serial_of(const RootKeys &k, int op, void *area) { return identity(op, area, k.serial, "ZR1000-000001"); }

// Stores the ParameterKey (op 1); op 0 reads it back, so the ParameterKey
// parameter can use this same function.
int paramkey_of(const RootKeys &k, int op, void *key)
{
    if (op == DEVLIB_OP_GET) {
        if (!key)
            return -1;
        return devsim_get_or(k.paramkey, "", static_cast<char *>(key), DEVLIB_VALUE_SIZE);
    }
    if (op != DEVLIB_OP_SET)
        return -1;
    const char *text = key ? static_cast<const char *>(key) : "";
    if (strnlen(text, PARAMKEY_MAX + 1) > static_cast<size_t>(PARAMKEY_MAX))
        return DEVLIB_INVALID;
    return devsim_set(k.paramkey, text) == 0 ? DEVLIB_OK : -1;
}

// The path the Inform reports as the WAN address: the model's WAN interface
// address unless the state names another ("devsim.wandev", which the
// tests use to point it elsewhere).
int wandev_of(const RootKeys &k, char *text)
{
    if (!text)
        return -1;
    return devsim_get_or(KEY_WANDEV, k.wan_param, text, DEVLIB_WAN_PARAM_SIZE);
}

int diagnostic_of(const RootKeys &k)
{
    devsim_journal("diagnostic");
    return devsim_set(k.diag_state, "Complete") == 0 ? 0 : -1;
}

} // namespace

DEVSIM_EXPORT int install(void)
{
    char v[8];
    if (devsim_get(KEY_INSTALLED, v, sizeof v) == 0)
        return 1;
    if (devsim_set(KEY_INSTALLED, "1") != 0)
        return -1;
    devsim_journal("first start");
    return 0;
}

DEVSIM_EXPORT int manu(int op, void *area, void *) { return manu_of(TR098, op, area); }
DEVSIM_EXPORT int oui(int op, void *area, void *) { return oui_of(TR098, op, area); }
// "class" is a C++ keyword: the entry is defined under another name and
// exported under the symbol name the parameter file uses.
DEVSIM_EXPORT int devsim_class_entry(int op, void *area, void *locate) __asm__("class");
int devsim_class_entry(int op, void *area, void *) { return class_of(TR098, op, area); }
DEVSIM_EXPORT int serial(int op, void *area, void *) { return serial_of(TR098, op, area); }
DEVSIM_EXPORT int paramkey(int op, void *key, void *) { return paramkey_of(TR098, op, key); }

DEVSIM_EXPORT int tr181_manu(int op, void *area, void *) { return manu_of(TR181, op, area); }
DEVSIM_EXPORT int tr181_oui(int op, void *area, void *) { return oui_of(TR181, op, area); }
DEVSIM_EXPORT int tr181_class(int op, void *area, void *) { return class_of(TR181, op, area); }
DEVSIM_EXPORT int tr181_serial(int op, void *area, void *) { return serial_of(TR181, op, area); }
DEVSIM_EXPORT int tr181_paramkey(int op, void *key, void *) { return paramkey_of(TR181, op, key); }

DEVSIM_EXPORT int upfig(char *text, int capacity)
{
    if (!text || capacity <= 0)
        return -1;
    // The configuration file: every stored value except secrets and the
    // simulator's own keys.
    std::string body = "# ZR-1000 configuration\n";
    std::string state;
    read_file(std::string(devsim_state_dir()) + "/state", state);
    size_t start = 0;
    while (start < state.size()) {
        size_t nl = state.find('\n', start);
        if (nl == std::string::npos)
            nl = state.size();
        std::string line = state.substr(start, nl - start);
        std::string key = line.substr(0, line.find('='));
        if (!secret_key(key) && key.compare(0, 7, "devsim.") != 0)
            body += line + "\n";
        start = nl + 1;
    }
    size_t cap = static_cast<size_t>(capacity) - 1;
    if (body.size() > cap)
        body.resize(cap);
    memcpy(text, body.data(), body.size());
    text[body.size()] = '\0';
    devsim_journal("upload configuration %zu bytes", body.size());
    return 0;
}

DEVSIM_EXPORT int uplog(char *text, int capacity)
{
    int r = file_tail(std::string(devsim_state_dir()) + "/journal", text, capacity, "# ZR-1000 system log\n");
    if (r == 0)
        devsim_journal("upload log %zu bytes", strlen(text));
    return r;
}

DEVSIM_EXPORT int downsys(void)
{
    char v[32];
    if (devsim_get_or(KEY_FLASH_SIZE, DEFAULT_FLASH_SIZE, v, sizeof v) != 0)
        return -1;
    return atoi(v);
}

DEVSIM_EXPORT int downkil(void)
{
    devsim_journal("stop applications");
    return 0;
}

// Classifies an image by the type the ACS gave. An empty image, or one
// beginning with "INVALID", is refused (the way to exercise a refusal).
DEVSIM_EXPORT int downpar(char *image, int length, int type_index)
{
    int type = 0;
    if (image && length > 0 && type_index >= 0 && type_index <= 2 &&
        !(length >= 7 && memcmp(image, "INVALID", 7) == 0))
        type = type_index + 1;
    devsim_journal("classify image %d bytes index %d -> %d", length, type_index, type);
    return type;
}

DEVSIM_EXPORT int taskwst(char *image, int length)
{
    return flash_image("configuration", "flash-config.bin", image, length);
}

DEVSIM_EXPORT int taskweb(char *image, int length)
{
    return flash_image("web", "flash-web.bin", image, length);
}

DEVSIM_EXPORT int taskfla(char *image, int length)
{
    return flash_image("firmware", "flash-firmware.bin", image, length);
}

DEVSIM_EXPORT int taskreb(void)
{
    count_up("devsim.reboots");
    devsim_journal("reboot");
    return 0;
}

DEVSIM_EXPORT int wandev(char *text) { return wandev_of(TR098, text); }
DEVSIM_EXPORT int tr181_wandev(char *text) { return wandev_of(TR181, text); }

DEVSIM_EXPORT int trcmd(const char *command)
{
    if (!command)
        return -1;
    devsim_journal("command %s", command);
    return 0;
}

DEVSIM_EXPORT int factory_reset(void)
{
    count_up("devsim.factory_resets");
    devsim_journal("factory reset");
    return 0;
}

DEVSIM_EXPORT int diagnostic(void) { return diagnostic_of(TR098); }
DEVSIM_EXPORT int tr181_diagnostic(void) { return diagnostic_of(TR181); }
