#!/usr/bin/env python3
"""Generates the sample gateway model from the one description below:

  examples/param.xml        the parameter definition file of the agent
  devsim/params_table.cpp   the simulated gateway's entry for every function
                            that param.xml names (value table and symbols)

Run it after changing the description:  python3 examples/gen_model.py
Both outputs are committed, so building needs no Python.
"""
import os
import sys

TYPE_TEXT = {'s': 'string', 'u': 'unsignedInt', 'i': 'int', 'b': 'boolean',
             'd': 'dateTime', 'B': 'base64'}

# Installed location of the simulated gateway; tools/make-confdir.sh rewrites
# it for a build tree.
LIB_PATH = '/usr/local/lib/libdevsim.so'


class P:
    """A parameter. rw: 0 read-only, 1 write-only, 2 read-write. kind:
    plain, password (write-only; the device reads it back empty too),
    uptime, now (current time), count (number of instances of the object
    path in `src`), diag (DiagnosticsState), fixed (a fixed device function
    named in `func`). per: the defaults of particular instances where one
    differs from the others (the WAN interface among the LAN ones), keyed by
    the instance numbers from the outermost, e.g. {'1.1': '10.20.30.41'}."""

    def __init__(self, name, t, rw=0, default='', noti=0, noti_rw=1, enum=None,
                 lo=None, hi=None, maxlen=None, kind='plain', reboot=False,
                 src=None, func=None, per=None):
        self.name, self.t, self.rw, self.default = name, t, rw, default
        self.per = per
        self.noti, self.noti_rw = noti, noti_rw
        self.enum, self.lo, self.hi, self.maxlen = enum, lo, hi, maxlen
        self.kind, self.reboot, self.src, self.func = kind, reboot, src, func


class O:
    """An object. multi: None, or dict(max=, add='ok'|'reboot'|'refuse',
    inst={instance-list path pattern: default list}, fn=the name its
    functions are made from when its own name is not unique in the model)."""

    def __init__(self, name, params=(), children=(), multi=None):
        self.name, self.params, self.children, self.multi = name, list(params), list(children), multi


def rw(name, t, default='', **kw):
    return P(name, t, rw=2, default=default, **kw)


def wo(name, t, default='', **kw):
    """Write-only: the ACS sets it and reads it back as an empty value."""
    return P(name, t, rw=1, default=default, **kw)


def ro(name, t, default='', **kw):
    return P(name, t, rw=0, default=default, **kw)


def stats(prefix=''):
    return [ro(prefix + 'TotalBytesSent', 'u', '0'), ro(prefix + 'TotalBytesReceived', 'u', '0'),
            ro(prefix + 'TotalPacketsSent', 'u', '0'), ro(prefix + 'TotalPacketsReceived', 'u', '0')]


ONOFF_CONN = ['Unconfigured', 'Connecting', 'Connected', 'PendingDisconnect', 'Disconnecting', 'Disconnected']
BEACON = ['None', 'Basic', 'WPA', '11i', 'BasicandWPA', 'Basicand11i', 'WPAand11i', 'BasicandWPAand11i']
WPA_ENC = ['TKIPEncryption', 'AESEncryption', 'TKIPandAESEncryption']
TRIGGER = ['OnDemand', 'AlwaysOn', 'Manual']
RIP = ['Off', 'RIPv1', 'RIPv2', 'OSPF']

device_info = O('DeviceInfo', [
    ro('Manufacturer', 's', kind='fixed', func='manu'),
    ro('ManufacturerOUI', 's', kind='fixed', func='oui'),
    ro('ModelName', 's', 'ZR-1000 Home Gateway'),
    ro('Description', 's', 'Zorb ZR-1000 ADSL2+/Ethernet home gateway with 802.11n'),
    ro('ProductClass', 's', kind='fixed', func='class'),
    ro('SerialNumber', 's', kind='fixed', func='serial'),
    ro('HardwareVersion', 's', 'ZR1000-HW-B2'),
    ro('SoftwareVersion', 's', '3.4.12-build5521', noti=2, noti_rw=0),
    ro('ModemFirmwareVersion', 's', 'A2pv6F039m.d24j'),
    ro('EnabledOptions', 's', ''),
    ro('AdditionalHardwareVersion', 's', 'RAM-128MB,FLASH-8MB'),
    ro('AdditionalSoftwareVersion', 's', 'bootloader-1.0.7'),
    ro('SpecVersion', 's', '1.0'),
    rw('ProvisioningCode', 's', 'ZRB.RES', noti=2, noti_rw=0, maxlen=64),
    ro('UpTime', 'u', kind='uptime', noti_rw=0),
    ro('FirstUseDate', 'd', '2026-01-05T09:30:00'),
    ro('DeviceLog', 's', ''),
    ro('VendorConfigFileNumberOfEntries', 'u', '0'),
])

management_server = O('ManagementServer', [
    rw('URL', 's', 'http://127.0.0.1:8080/ACS/receiver', maxlen=256),
    rw('Username', 's', 'cpe', maxlen=256),
    wo('Password', 's', '', kind='password', maxlen=256),
    rw('PeriodicInformEnable', 'b', '1'),
    rw('PeriodicInformInterval', 'u', '300', lo=1, hi=2147483647),
    rw('PeriodicInformTime', 'd', '0001-01-01T00:00:00'),
    ro('ParameterKey', 's', kind='fixed', func='paramkey', noti_rw=0),
    ro('ConnectionRequestURL', 's', 'http://127.0.0.1:8099/', noti=2, noti_rw=0),
    rw('ConnectionRequestUsername', 's', 'acs', maxlen=256),
    wo('ConnectionRequestPassword', 's', '', kind='password', maxlen=256),
    rw('UpgradesManaged', 'b', '0'),
    ro('KickURL', 's', ''),
    ro('DownloadProgressURL', 's', ''),
    ro('UDPConnectionRequestAddress', 's', '', noti=2, noti_rw=0),
    rw('UDPConnectionRequestAddressNotificationLimit', 'u', '0'),
    rw('STUNEnable', 'b', '0'),
    rw('STUNServerAddress', 's', '', maxlen=256),
    rw('STUNServerPort', 'u', '3478', lo=0, hi=65535),
    rw('STUNUsername', 's', '', maxlen=256),
    wo('STUNPassword', 's', '', kind='password', maxlen=256),
    rw('STUNMaximumKeepAlivePeriod', 'i', '-1', lo=-1, hi=2147483647),
    rw('STUNMinimumKeepAlivePeriod', 'u', '30'),
    ro('NATDetected', 'b', '0'),
])

time_obj = O('Time', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Synchronized'),
    rw('NTPServer1', 's', 'pool.ntp.org', maxlen=64),
    rw('NTPServer2', 's', 'time.zorb.example', maxlen=64),
    rw('NTPServer3', 's', '', maxlen=64),
    ro('CurrentLocalTime', 'd', kind='now', noti_rw=0),
    rw('LocalTimeZone', 's', '+01:00', maxlen=6),
    rw('LocalTimeZoneName', 's', 'CET-1CEST,M3.5.0,M10.5.0/3', maxlen=64),
    rw('DaylightSavingsUsed', 'b', '1'),
])

ip_interface = O('IPInterface', [
    rw('Enable', 'b', '1'),
    rw('IPInterfaceIPAddress', 's', '192.168.1.1', kind='ipv4', reboot=True),
    rw('IPInterfaceSubnetMask', 's', '255.255.255.0', kind='ipv4', reboot=True),
    rw('IPInterfaceAddressingType', 's', 'Static', enum=['DHCP', 'Static', 'AutoIP']),
], multi=dict(max=1, add='refuse', inst={'InternetGatewayDevice.LANDevice.%d.LANHostConfigManagement.IPInterface': '1'}))

lan_host_cfg = O('LANHostConfigManagement', [
    rw('DHCPServerConfigurable', 'b', '1'),
    rw('DHCPServerEnable', 'b', '1'),
    ro('DHCPRelay', 'b', '0'),
    rw('MinAddress', 's', '192.168.1.100', kind='ipv4'),
    rw('MaxAddress', 's', '192.168.1.199', kind='ipv4'),
    rw('ReservedAddresses', 's', '', maxlen=256),
    rw('SubnetMask', 's', '255.255.255.0', kind='ipv4'),
    rw('DNSServers', 's', '192.168.1.1', maxlen=64),
    rw('DomainName', 's', 'home', maxlen=64),
    rw('IPRouters', 's', '192.168.1.1', maxlen=64),
    rw('DHCPLeaseTime', 'i', '86400', lo=-1, hi=2147483647),
    rw('UseAllocatedWAN', 's', 'Normal', enum=['Normal', 'UseAllocatedSubnet', 'Passthrough']),
    rw('AllowedMACAddresses', 's', '', maxlen=512),
    ro('IPInterfaceNumberOfEntries', 'u', kind='count',
       src='InternetGatewayDevice.LANDevice.%d.LANHostConfigManagement.IPInterface'),
], [ip_interface])

wlan = O('WLANConfiguration', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Up'),
    ro('BSSID', 's', '00:25:9E:10:20:3{i}'),
    rw('MaxBitRate', 's', 'Auto', maxlen=4),
    rw('Channel', 'u', '6', lo=0, hi=165),
    rw('AutoChannelEnable', 'b', '1'),
    rw('SSID', 's', 'Zorb-{i}', noti=1, maxlen=32),
    rw('BeaconType', 's', '11i', enum=BEACON),
    rw('MACAddressControlEnabled', 'b', '0'),
    ro('Standard', 's', 'n'),
    rw('WEPKeyIndex', 'u', '1', lo=1, hi=4),
    wo('KeyPassphrase', 's', '', kind='password', maxlen=63),
    ro('WEPEncryptionLevel', 's', 'Disabled,40-bit,104-bit'),
    rw('BasicEncryptionModes', 's', 'None', enum=['None', 'WEPEncryption']),
    rw('BasicAuthenticationMode', 's', 'None', enum=['None', 'EAPAuthentication', 'SharedAuthentication']),
    rw('WPAEncryptionModes', 's', 'TKIPEncryption', enum=WPA_ENC),
    rw('WPAAuthenticationMode', 's', 'PSKAuthentication', enum=['PSKAuthentication', 'EAPAuthentication']),
    rw('IEEE11iEncryptionModes', 's', 'AESEncryption', enum=WPA_ENC),
    rw('IEEE11iAuthenticationMode', 's', 'PSKAuthentication',
       enum=['PSKAuthentication', 'EAPAuthentication', 'EAPandPSKAuthentication']),
    ro('PossibleChannels', 's', '1-13'),
    rw('BasicDataTransmitRates', 's', '1,2,5.5,11', maxlen=256),
    rw('OperationalDataTransmitRates', 's', '1,2,5.5,6,9,11,12,18,24,36,48,54', maxlen=256),
    ro('PossibleDataTransmitRates', 's', '1,2,5.5,6,9,11,12,18,24,36,48,54'),
    rw('RadioEnabled', 'b', '1'),
    rw('SSIDAdvertisementEnabled', 'b', '1'),
] + stats() + [
    ro('TotalAssociations', 'u', '0'),
], multi=dict(max=4, add='ok', inst={'InternetGatewayDevice.LANDevice.%d.WLANConfiguration': '1'}))

host = O('Host', [
    ro('IPAddress', 's', '192.168.1.10{i}'),
    ro('AddressSource', 's', 'DHCP'),
    ro('LeaseTimeRemaining', 'i', '86400'),
    ro('MACAddress', 's', '3C:22:FB:00:10:0{i}'),
    ro('HostName', 's', 'host-{i}'),
    ro('InterfaceType', 's', 'Ethernet'),
    ro('Active', 'b', '1'),
], multi=dict(max=16, add='refuse', inst={'InternetGatewayDevice.LANDevice.%d.Hosts.Host': '1,2'}))

hosts = O('Hosts', [
    ro('HostNumberOfEntries', 'u', kind='count', src='InternetGatewayDevice.LANDevice.%d.Hosts.Host'),
], [host])

lan_device = O('LANDevice', [
    ro('LANEthernetInterfaceNumberOfEntries', 'u', '4'),
    ro('LANUSBInterfaceNumberOfEntries', 'u', '0'),
    ro('LANWLANConfigurationNumberOfEntries', 'u', kind='count',
       src='InternetGatewayDevice.LANDevice.%d.WLANConfiguration'),
], [lan_host_cfg, wlan, hosts], multi=dict(max=2, add='refuse', inst={'InternetGatewayDevice.LANDevice': '1'}))


def conn_common(kind):
    types = ['Unconfigured', 'IP_Routed', 'IP_Bridged'] if kind == 'ip' else \
        ['Unconfigured', 'IP_Routed', 'DHCP_Spoofed', 'PPPoE_Bridged', 'PPPoE_Relay', 'PPTP_Relay', 'L2TP_Relay']
    return [
        rw('Enable', 'b', '1' if kind == 'ip' else '0'),
        ro('ConnectionStatus', 's', 'Connected' if kind == 'ip' else 'Disconnected'),
        ro('PossibleConnectionTypes', 's', ','.join(types[1:])),
        rw('ConnectionType', 's', 'IP_Routed', enum=types),
        rw('Name', 's', ('ipoe_{i}' if kind == 'ip' else 'pppoe_{i}'), maxlen=256),
        ro('Uptime', 'u', '0'),
        ro('LastConnectionError', 's', 'ERROR_NONE'),
        rw('AutoDisconnectTime', 'u', '0'),
        rw('IdleDisconnectTime', 'u', '0'),
        rw('WarnDisconnectDelay', 'u', '0'),
        ro('RSIPAvailable', 'b', '0'),
        rw('NATEnabled', 'b', '1'),
    ]


wan_ip = O('WANIPConnection', conn_common('ip') + [
    rw('AddressingType', 's', 'DHCP', enum=['DHCP', 'Static']),
    rw('ExternalIPAddress', 's', '10.20.30.4{i}', kind='ipv4', noti=2),
    rw('SubnetMask', 's', '255.255.255.0', kind='ipv4'),
    rw('DefaultGateway', 's', '10.20.30.1', kind='ipv4'),
    rw('DNSEnabled', 'b', '1'),
    rw('DNSOverrideAllowed', 'b', '0'),
    rw('DNSServers', 's', '10.20.30.1', maxlen=64),
    rw('MaxMTUSize', 'u', '1500', lo=1, hi=1540),
    ro('MACAddress', 's', '00:25:9E:10:20:5{i}'),
    rw('ConnectionTrigger', 's', 'AlwaysOn', enum=TRIGGER),
    rw('RouteProtocolRx', 's', 'Off', enum=RIP),
    ro('PortMappingNumberOfEntries', 'u', '0'),
], multi=dict(max=4, add='ok',
              inst={'InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d.WANIPConnection': '1'}))

wan_ppp = O('WANPPPConnection', conn_common('ppp') + [
    rw('Username', 's', '', maxlen=64),
    wo('Password', 's', '', kind='password', maxlen=64),
    ro('PPPEncryptionProtocol', 's', 'None'),
    ro('PPPCompressionProtocol', 's', 'None'),
    ro('PPPAuthenticationProtocol', 's', 'CHAP'),
    ro('ExternalIPAddress', 's', '0.0.0.0', noti=2),
    ro('RemoteIPAddress', 's', '0.0.0.0'),
    rw('MaxMRUSize', 'u', '1492', lo=64, hi=1540),
    ro('CurrentMRUSize', 'u', '1492'),
    rw('DNSEnabled', 'b', '1'),
    rw('DNSOverrideAllowed', 'b', '0'),
    rw('DNSServers', 's', '', maxlen=64),
    ro('MACAddress', 's', '00:25:9E:10:20:6{i}'),
    ro('TransportType', 's', 'PPPoE'),
    rw('PPPoEACName', 's', '', maxlen=256),
    rw('PPPoEServiceName', 's', '', maxlen=256),
    rw('ConnectionTrigger', 's', 'AlwaysOn', enum=TRIGGER),
    rw('RouteProtocolRx', 's', 'Off', enum=RIP),
    ro('PPPLCPEcho', 'u', '30'),
    ro('PPPLCPEchoRetry', 'u', '3'),
    ro('PortMappingNumberOfEntries', 'u', '0'),
], multi=dict(max=2, add='reboot',
              inst={'InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d.WANPPPConnection': ''}))

wan_conn_dev = O('WANConnectionDevice', [
    ro('WANIPConnectionNumberOfEntries', 'u', kind='count',
       src='InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d.WANIPConnection'),
    ro('WANPPPConnectionNumberOfEntries', 'u', kind='count',
       src='InternetGatewayDevice.WANDevice.%d.WANConnectionDevice.%d.WANPPPConnection'),
], [wan_ip, wan_ppp], multi=dict(max=4, add='ok',
                                 inst={'InternetGatewayDevice.WANDevice.%d.WANConnectionDevice': '1'}))

wan_common = O('WANCommonInterfaceConfig', [
    rw('EnabledForInternet', 'b', '1'),
    ro('WANAccessType', 's', 'DSL'),
    ro('Layer1UpstreamMaxBitRate', 'u', '1024000'),
    ro('Layer1DownstreamMaxBitRate', 'u', '24576000'),
    ro('PhysicalLinkStatus', 's', 'Up'),
] + stats())

wan_device = O('WANDevice', [
    ro('WANConnectionNumberOfEntries', 'u', kind='count',
       src='InternetGatewayDevice.WANDevice.%d.WANConnectionDevice'),
], [wan_common, wan_conn_dev], multi=dict(max=2, add='refuse', inst={'InternetGatewayDevice.WANDevice': '1'}))

forwarding = O('Forwarding', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Enabled'),
    rw('Type', 's', 'Default', enum=['Default', 'Network', 'Host']),
    rw('DestIPAddress', 's', '0.0.0.0', kind='ipv4'),
    rw('DestSubnetMask', 's', '0.0.0.0', kind='ipv4'),
    rw('SourceIPAddress', 's', '0.0.0.0', kind='ipv4'),
    rw('SourceSubnetMask', 's', '0.0.0.0', kind='ipv4'),
    rw('GatewayIPAddress', 's', '10.20.30.1', kind='ipv4'),
    rw('Interface', 's', 'InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1', maxlen=256),
    rw('ForwardingMetric', 'i', '-1', lo=-1, hi=2147483647),
], multi=dict(max=8, add='ok', inst={'InternetGatewayDevice.Layer3Forwarding.Forwarding': '1'}))

layer3 = O('Layer3Forwarding', [
    rw('DefaultConnectionService', 's',
       'InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1', maxlen=256),
    ro('ForwardNumberOfEntries', 'u', kind='count', src='InternetGatewayDevice.Layer3Forwarding.Forwarding'),
], [forwarding])

ipping = O('IPPingDiagnostics', [
    rw('DiagnosticsState', 's', 'None', kind='diag'),
    rw('Interface', 's', '', maxlen=256),
    rw('Host', 's', '', maxlen=256),
    rw('NumberOfRepetitions', 'u', '4', lo=1, hi=2147483647),
    rw('Timeout', 'u', '1000', lo=1, hi=2147483647),
    rw('DataBlockSize', 'u', '56', lo=1, hi=65535),
    rw('DSCP', 'u', '0', lo=0, hi=63),
    ro('SuccessCount', 'u', '0'),
    ro('FailureCount', 'u', '0'),
    ro('AverageResponseTime', 'u', '0'),
    ro('MinimumResponseTime', 'u', '0'),
    ro('MaximumResponseTime', 'u', '0'),
])

root = O('InternetGatewayDevice', [
    ro('DeviceSummary', 's', 'InternetGatewayDevice:1.1[](Baseline:1, EthernetLAN:1, WiFiLAN:1, Time:1, IPPing:1)'),
    ro('LANDeviceNumberOfEntries', 'u', kind='count', src='InternetGatewayDevice.LANDevice'),
    ro('WANDeviceNumberOfEntries', 'u', kind='count', src='InternetGatewayDevice.WANDevice'),
], [device_info, management_server, time_obj, lan_device, wan_device, layer3, ipping])

FIXED = [('lib', LIB_PATH), ('install', 'install'), ('manu', 'manu'), ('oui', 'oui'), ('class', 'class'),
         ('serial', 'serial'), ('paramkey', 'paramkey'), ('upfig', 'upfig'), ('uplog', 'uplog'),
         ('downsys', 'downsys'), ('downkil', 'downkil'), ('downpar', 'downpar'), ('taskwst', 'taskwst'),
         ('taskweb', 'taskweb'), ('taskfla', 'taskfla'), ('taskreb', 'taskreb'),
         ('ca_cert', '/etc/cwmpd/ca.pem'), ('cl_cert', '/etc/cwmpd/client.pem'),
         ('cl_key', '/etc/cwmpd/client.key'), ('wandev', 'wandev'), ('trcmd', 'trcmd'),
         ('factory_reset', 'factory_reset'), ('diagnostic', 'diagnostic')]


# ---- generation ----------------------------------------------------------


class Gen:
    """Emits one model. prefix begins every function name it makes, so that
    several models can be served by one library without their symbols
    colliding."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.entries = []   # (func, key pattern, P) for devsim parameter entries
        self.objects = []   # (inst_func, obj_func, list pattern, max, add, default list)

    def func_name(self, parts):
        return self.prefix + '_' + '_'.join(parts)

    def emit_obj(self, o, path, parts, ind, out):
        """path: pattern with %d for instances; parts: names for function names."""
        pad = '  ' * ind
        if o.multi:
            m = o.multi
            pattern = path + o.name
            fn = m.get('fn', o.name)
            inst_fn, obj_fn = self.prefix + '_inst_' + fn, self.prefix + '_obj_' + fn
            assert len(inst_fn) < 30 and len(obj_fn) < 30, o.name
            assert all(inst_fn != x[0] for x in self.objects), inst_fn
            (lst, default), = m['inst'].items()
            assert lst == pattern, (lst, pattern)
            self.objects.append((inst_fn, obj_fn, pattern, m['max'], m['add'], default))
            out.append('%s<obj name="%s" rw="2" max="%d" obj_dev_func="%s" obj_instance_func="%s">'
                       % (pad, o.name, m['max'], obj_fn, inst_fn))
            tmpl_rw = 0 if m['add'] == 'refuse' else 1
            out.append('%s  <obj name="0" rw="%d">' % (pad, tmpl_rw))
            self.body(o, pattern + '.%d.', parts + [o.name], ind + 2, out)
            out.append('%s  </obj>' % pad)
            out.append('%s</obj>' % pad)
        else:
            out.append('%s<obj name="%s" rw="0">' % (pad, o.name))
            self.body(o, path + o.name + '.', parts + [o.name], ind + 1, out)
            out.append('%s</obj>' % pad)

    def body(self, o, prefix, parts, ind, out):
        pad = '  ' * ind
        for p in o.params:
            fn = p.func if p.kind == 'fixed' else self.func_name(parts[1:] + [p.name])
            assert len(fn) < 150 and len(p.name) < 60
            attrs = 'name="%s" type="%s" rw="%d" dev_func="%s"' % (p.name, TYPE_TEXT[p.t], p.rw, fn)
            if p.noti:
                attrs += ' noti="%d"' % p.noti
            if p.noti_rw != 1:
                attrs += ' noti_rw="%d"' % p.noti_rw
            out.append('%s<param %s/>' % (pad, attrs))
            if p.kind != 'fixed':
                self.entries.append((fn, prefix + p.name, p))
        for c in o.children:
            self.emit_obj(c, prefix, parts, ind, out)


def cstr(s):
    if s is None:
        return 'nullptr'
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def collect_lists(o, acc):
    if o.multi:
        acc.update(o.multi['inst'])
    for c in o.children:
        collect_lists(c, acc)
    return acc


def count_fixed(o):
    return sum(1 for p in o.params if p.kind == 'fixed') + sum(count_fixed(c) for c in o.children)


def generate(model_root, fixed, prefix, generator, xml_path, cpp_path, title):
    """Writes the param.xml of model_root (xml_path) and the simulated
    gateway's table of its functions (cpp_path), both relative to the
    source tree; returns the summary line."""
    lists = collect_lists(model_root, {})
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.dirname(here)
    g = Gen(prefix)
    out = []
    g.emit_obj(model_root, '', [], 2, out)
    xml = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<!--Param.xml: %s.' % title,
           '    Generated by examples/%s; edit the description there. All data is in' % generator,
           '    attributes; write rw and noti before noti_rw (attribute names match by fragment).-->',
           '<TR069>',
           '  <model>'] + out + ['  </model>', '  <functions>']
    for el, v in fixed:
        xml.append('    <%s name="%s"/>' % (el, v))
    xml += ['  </functions>', '</TR069>', '']
    with open(os.path.join(top, xml_path), 'w') as f:
        f.write('\n'.join(xml))

    kinds = {'plain': 'K_PLAIN', 'password': 'K_PASSWORD', 'uptime': 'K_UPTIME', 'now': 'K_NOW',
             'count': 'K_COUNT', 'diag': 'K_DIAG', 'ipv4': 'K_IPV4'}
    adds = {'ok': 'ADD_OK', 'reboot': 'ADD_REBOOT', 'refuse': 'ADD_REFUSE'}
    c = ['// Generated by examples/%s from the sample model description; do not edit.' % generator,
         '// One entry per function that %s names for a parameter or an object.' % xml_path,
         '#include "devsim/params.h"', '', 'namespace {', '',
         'const ParamDesc kParams[] = {']
    for fn, key, p in g.entries:
        enum = '|'.join(p.enum) if p.enum else None
        lo = p.lo if p.lo is not None else (0 if p.t == 'u' else -2147483648)
        hi = p.hi if p.hi is not None else (4294967295 if p.t == 'u' else 2147483647)
        if p.t == 'b':
            lo, hi = 0, 1
        maxlen = p.maxlen if p.maxlen is not None else 255
        src = p.src if p.kind == 'count' else None
        default = lists[src] if src else p.default
        per = None
        if p.per:
            assert all('|' not in v and '=' not in k for k, v in p.per.items()), key
            per = '|'.join('%s=%s' % kv for kv in p.per.items())
        c.append('    {%s, \'%s\', %s, %s, %s, %s, %s, %dLL, %dLL, %d, %s%s},'
                 % (cstr(key), p.t, 'true' if p.rw else 'false', kinds[p.kind], cstr(default),
                    cstr(enum), cstr(src), lo, hi, maxlen, 'true' if p.reboot else 'false',
                    ', ' + cstr(per)))
    c += ['};', '', 'const ObjectDesc kObjects[] = {']
    for inst_fn, obj_fn, pattern, mx, add, default in g.objects:
        c.append('    {%s, %d, %s, %s},' % (cstr(pattern), mx, adds[add], cstr(default)))
    c += ['};', '', '} // namespace', '']
    for i, (fn, key, p) in enumerate(g.entries):
        c.append('DEVSIM_EXPORT int %s(int op, void *value, void *locate) '
                 '{ return devsim_param(kParams[%d], op, value, locate); }' % (fn, i))
    c.append('')
    for i, (inst_fn, obj_fn, pattern, mx, add, default) in enumerate(g.objects):
        c.append('DEVSIM_EXPORT int %s(int *instances, int *locate) '
                 '{ return devsim_instances(kObjects[%d], instances, locate); }' % (inst_fn, i))
        c.append('DEVSIM_EXPORT int %s(int op, void *number, void *locate) '
                 '{ return devsim_object(kObjects[%d], op, number, locate); }' % (obj_fn, i))
    c.append('')
    with open(os.path.join(top, cpp_path), 'w') as f:
        f.write('\n'.join(c))
    return ('%d parameters (%d device functions), %d multi-instance objects'
            % (len(g.entries) + count_fixed(model_root), len(g.entries), len(g.objects)))


def main():
    print(generate(root, FIXED, 'dev', 'gen_model.py', 'examples/param.xml', 'devsim/params_table.cpp',
                   'TR-098 InternetGatewayDevice model of the Zorb ZR-1000 gateway'))


if __name__ == '__main__':
    sys.exit(main())
