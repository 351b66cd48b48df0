#!/usr/bin/env python3
"""Generates the TR-181 (Device:2) model of the sample gateway, the same
Zorb ZR-1000 as examples/param.xml describes under InternetGatewayDevice,
from the one description below:

  examples/param-tr181.xml        the parameter definition file of the agent
  devsim/params_table_tr181.cpp   the simulated gateway's entry for every
                                  function that it names

The classes and the generation are those of gen_model.py. Every function
name begins with "tr181_", so one library (libdevsim.so) serves both models;
the fixed entries whose data depend on the root (identity, ParameterKey, the
WAN address parameter of the Inform, the diagnostic) are named tr181_manu,
tr181_wandev, ... here, which is how the simulated gateway knows the model
in use.

Run it after changing the description:  python3 examples/gen_model_tr181.py
Both outputs are committed, so building needs no Python.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from gen_model import LIB_PATH, O, ro, rw, wo, generate  # noqa: E402

ROOT = 'Device'
D = ROOT + '.'
PREFIX = 'tr181'

STATUS_IF = ['Up', 'Down', 'Unknown', 'Dormant', 'NotPresent', 'LowerLayerDown', 'Error']
STATUS_EN = ['Disabled', 'Enabled', 'Error_Misconfigured', 'Error']


def if_stats(errors=True):
    """The Stats object of an interface (unsignedLong counters are carried as
    unsignedInt: the agent knows the six CWMP base types only)."""
    ps = [ro(n, 'u', '0') for n in ('BytesSent', 'BytesReceived', 'PacketsSent', 'PacketsReceived')]
    if errors:
        ps += [ro(n, 'u', '0') for n in ('ErrorsSent', 'ErrorsReceived', 'UnicastPacketsSent',
                                           'UnicastPacketsReceived', 'DiscardPacketsSent',
                                           'DiscardPacketsReceived', 'MulticastPacketsSent',
                                           'MulticastPacketsReceived', 'BroadcastPacketsSent',
                                           'BroadcastPacketsReceived', 'UnknownProtoPacketsReceived')]
    return O('Stats', ps)


def count(name, path):
    return ro(name, 'u', kind='count', src=D + path)


def iface_head(alias, name, lower='', status='Up', per_name=None, per_lower=None):
    """Enable, Status, Alias, Name, LastChange, LowerLayers: the head of every
    interface object."""
    return [
        rw('Enable', 'b', '1'),
        ro('Status', 's', status),
        rw('Alias', 's', alias, maxlen=64),
        ro('Name', 's', name, per=per_name),
        ro('LastChange', 'u', '0'),
        rw('LowerLayers', 's', lower, maxlen=1024, per=per_lower),
    ]


device_info = O('DeviceInfo', [
    ro('DeviceCategory', 's', 'InternetGatewayDevice'),
    ro('Manufacturer', 's', kind='fixed', func='tr181_manu'),
    ro('ManufacturerOUI', 's', kind='fixed', func='tr181_oui'),
    ro('ModelName', 's', 'ZR-1000 Home Gateway'),
    ro('ModelNumber', 's', 'ZR-1000-B2'),
    ro('Description', 's', 'Zorb ZR-1000 ADSL2+/Ethernet home gateway with 802.11n/ac'),
    ro('ProductClass', 's', kind='fixed', func='tr181_class'),
    ro('SerialNumber', 's', kind='fixed', func='tr181_serial'),
    ro('HardwareVersion', 's', 'ZR1000-HW-B2'),
    ro('SoftwareVersion', 's', '4.1.3-build6120', noti=2, noti_rw=0),
    ro('AdditionalHardwareVersion', 's', 'RAM-256MB,FLASH-128MB'),
    ro('AdditionalSoftwareVersion', 's', 'bootloader-2.0.1'),
    rw('ProvisioningCode', 's', 'ZRB.RES', noti=2, noti_rw=0, maxlen=64),
    ro('UpTime', 'u', kind='uptime', noti_rw=0),
    ro('FirstUseDate', 'd', '2026-01-05T09:30:00'),
    ro('VendorConfigFileNumberOfEntries', 'u', '0'),
    ro('VendorLogFileNumberOfEntries', 'u', '0'),
], [
    O('MemoryStatus', [ro('Total', 'u', '262144'), ro('Free', 'u', '141312')]),
    O('ProcessStatus', [ro('CPUUsage', 'u', '3'), ro('ProcessNumberOfEntries', 'u', '0')]),
])

management_server = O('ManagementServer', [
    rw('EnableCWMP', 'b', '1'),
    rw('URL', 's', 'http://127.0.0.1:8080/ACS/receiver', maxlen=256),
    rw('Username', 's', 'cpe', maxlen=256),
    wo('Password', 's', '', kind='password', maxlen=256),
    rw('PeriodicInformEnable', 'b', '1'),
    rw('PeriodicInformInterval', 'u', '300', lo=1, hi=2147483647),
    rw('PeriodicInformTime', 'd', '0001-01-01T00:00:00'),
    ro('ParameterKey', 's', kind='fixed', func='tr181_paramkey', noti_rw=0),
    ro('ConnectionRequestURL', 's', 'http://127.0.0.1:8099/', noti=2, noti_rw=0),
    rw('ConnectionRequestUsername', 's', 'acs', maxlen=256),
    wo('ConnectionRequestPassword', 's', '', kind='password', maxlen=256),
    rw('UpgradesManaged', 'b', '0'),
    ro('KickURL', 's', ''),
    ro('DownloadProgressURL', 's', ''),
    rw('DefaultActiveNotificationThrottle', 'u', '0'),
    rw('CWMPRetryMinimumWaitInterval', 'u', '5', lo=1, hi=65535),
    rw('CWMPRetryIntervalMultiplier', 'u', '2000', lo=1000, hi=65535),
    ro('UDPConnectionRequestAddress', 's', '', noti=2, noti_rw=0),
    rw('STUNEnable', 'b', '0'),
    rw('STUNServerAddress', 's', '', maxlen=256),
    rw('STUNServerPort', 'u', '3478', lo=0, hi=65535),
    rw('STUNUsername', 's', '', maxlen=256),
    wo('STUNPassword', 's', '', kind='password', maxlen=256),
    rw('STUNMaximumKeepAlivePeriod', 'i', '-1', lo=-1, hi=2147483647),
    rw('STUNMinimumKeepAlivePeriod', 'u', '30'),
    ro('NATDetected', 'b', '0'),
    ro('AliasBasedAddressing', 'b', '0'),
    ro('ManageableDeviceNumberOfEntries', 'u', '0'),
])

time_obj = O('Time', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Synchronized'),
    rw('NTPServer1', 's', 'pool.ntp.org', maxlen=64),
    rw('NTPServer2', 's', 'time.zorb.example', maxlen=64),
    rw('NTPServer3', 's', '', maxlen=64),
    rw('NTPServer4', 's', '', maxlen=64),
    rw('NTPServer5', 's', '', maxlen=64),
    ro('CurrentLocalTime', 'd', kind='now', noti_rw=0),
    rw('LocalTimeZone', 's', 'CET-1CEST,M3.5.0,M10.5.0/3', maxlen=256),
])

# Ethernet.Interface 1 is the WAN port, 2 to 5 the LAN switch ports.
ETH_WAN = {'1': 'eth0'}
eth_if = O('Interface', iface_head('cpe-eth{i}', 'lan{i}', per_name=ETH_WAN) + [
    ro('Upstream', 'b', '0', per={'1': '1'}),
    ro('MACAddress', 's', '00:25:9E:10:20:0{i}'),
    rw('MaxBitRate', 'i', '-1', lo=-1, hi=2147483647),
    ro('CurrentBitRate', 'u', '1000'),
    rw('DuplexMode', 's', 'Auto', enum=['Half', 'Full', 'Auto']),
    ro('EEECapability', 'b', '1'),
    rw('EEEEnable', 'b', '0'),
], [if_stats()], multi=dict(max=5, add='refuse', fn='EthIf', inst={D + 'Ethernet.Interface': '1,2,3,4,5'}))

LAN_PORTS = ','.join(['Device.Ethernet.Interface.%d' % i for i in range(2, 6)] +
                     ['Device.WiFi.SSID.1', 'Device.WiFi.SSID.2'])
eth_link = O('Link', iface_head('cpe-link{i}', 'br-lan', lower=LAN_PORTS, per_name={'1': 'wan'},
                                per_lower={'1': 'Device.Ethernet.Interface.1'}) + [
    ro('MACAddress', 's', '00:25:9E:10:20:1{i}'),
    rw('PriorityTagging', 'b', '0'),
], [if_stats(errors=False)], multi=dict(max=4, add='refuse', fn='EthLink',
                                        inst={D + 'Ethernet.Link': '1,2'}))

ethernet = O('Ethernet', [
    count('InterfaceNumberOfEntries', 'Ethernet.Interface'),
    count('LinkNumberOfEntries', 'Ethernet.Link'),
], [eth_if, eth_link])

# IP.Interface 1 is the WAN (IPoE on Ethernet.Link 1), 2 the LAN bridge.
ipv4 = O('IPv4Address', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Enabled', enum=STATUS_EN),
    rw('Alias', 's', 'cpe-ipv4-{i}', maxlen=64),
    rw('IPAddress', 's', '192.168.1.1', kind='ipv4', noti=2, per={'1.1': '10.20.30.41'}),
    rw('SubnetMask', 's', '255.255.255.0', kind='ipv4'),
    rw('AddressingType', 's', 'Static', enum=['DHCP', 'AutoIP', 'IPCP', 'Static'], per={'1.1': 'DHCP'}),
], multi=dict(max=4, add='ok', inst={D + 'IP.Interface.%d.IPv4Address': '1'}))

ipv6 = O('IPv6Address', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Enabled', enum=STATUS_EN),
    ro('IPAddressStatus', 's', 'Preferred'),
    rw('Alias', 's', 'cpe-ipv6-{i}', maxlen=64),
    rw('IPAddress', 's', '2001:db8:0:1::1', maxlen=45, per={'1.1': '2001:db8:ffff::41'}),
    ro('Origin', 's', 'Static', per={'1.1': 'DHCPv6'}),
    rw('Prefix', 's', '', maxlen=256),
    ro('PreferredLifetime', 'd', '9999-12-31T23:59:59Z'),
    ro('ValidLifetime', 'd', '9999-12-31T23:59:59Z'),
    rw('Anycast', 'b', '0'),
], multi=dict(max=4, add='ok', inst={D + 'IP.Interface.%d.IPv6Address': '1'}))

ip_if = O('Interface', iface_head('cpe-ip{i}', 'br-lan', lower='Device.Ethernet.Link.2',
                                  per_name={'1': 'wan'}, per_lower={'1': 'Device.Ethernet.Link.1'}) + [
    rw('IPv4Enable', 'b', '1'),
    rw('IPv6Enable', 'b', '1'),
    rw('ULAEnable', 'b', '0'),
    rw('Router', 's', 'Device.Routing.Router.1', maxlen=256),
    rw('MaxMTUSize', 'u', '1500', lo=64, hi=65535),
    ro('Type', 's', 'Normal'),
    rw('Loopback', 'b', '0'),
    rw('AutoIPEnable', 'b', '0'),
    count('IPv4AddressNumberOfEntries', 'IP.Interface.%d.IPv4Address'),
    count('IPv6AddressNumberOfEntries', 'IP.Interface.%d.IPv6Address'),
    ro('IPv6PrefixNumberOfEntries', 'u', '0'),
], [ipv4, ipv6, if_stats()], multi=dict(max=4, add='refuse', fn='IPIf', inst={D + 'IP.Interface': '1,2'}))

ipping = O('IPPing', [
    rw('DiagnosticsState', 's', 'None', kind='diag'),
    rw('Interface', 's', '', maxlen=256),
    rw('ProtocolVersion', 's', 'Any', enum=['Any', 'IPv4', 'IPv6']),
    rw('Host', 's', '', maxlen=256),
    rw('NumberOfRepetitions', 'u', '4', lo=1, hi=2147483647),
    rw('Timeout', 'u', '1000', lo=1, hi=2147483647),
    rw('DataBlockSize', 'u', '56', lo=1, hi=65535),
    rw('DSCP', 'u', '0', lo=0, hi=63),
    ro('IPAddressUsed', 's', ''),
    ro('SuccessCount', 'u', '0'),
    ro('FailureCount', 'u', '0'),
    ro('AverageResponseTime', 'u', '0'),
    ro('MinimumResponseTime', 'u', '0'),
    ro('MaximumResponseTime', 'u', '0'),
])

ip = O('IP', [
    ro('IPv4Capable', 'b', '1'),
    rw('IPv4Enable', 'b', '1'),
    ro('IPv4Status', 's', 'Enabled'),
    ro('IPv6Capable', 'b', '1'),
    rw('IPv6Enable', 'b', '1'),
    ro('IPv6Status', 's', 'Enabled'),
    rw('ULAPrefix', 's', 'fd00:259e:1020::/48', maxlen=49),
    count('InterfaceNumberOfEntries', 'IP.Interface'),
], [ip_if, O('Diagnostics', [], [ipping])])

# Radio 1 is the 2.4 GHz one, radio 2 the 5 GHz one; SSID and AccessPoint
# i sit on radio i.
radio = O('Radio', iface_head('cpe-radio{i}', 'wifi{i}') + [
    ro('Upstream', 'b', '0'),
    ro('MaxBitRate', 'u', '300', per={'2': '867'}),
    ro('SupportedFrequencyBands', 's', '2.4GHz', per={'2': '5GHz'}),
    rw('OperatingFrequencyBand', 's', '2.4GHz', enum=['2.4GHz', '5GHz'], per={'2': '5GHz'}),
    ro('SupportedStandards', 's', 'b,g,n', per={'2': 'a,n,ac'}),
    rw('OperatingStandards', 's', 'b,g,n', maxlen=32, per={'2': 'a,n,ac'}),
    ro('PossibleChannels', 's', '1-13', per={'2': '36,40,44,48,52,56,60,64,100,104,108,112,116,132,136,140'}),
    ro('ChannelsInUse', 's', '6', per={'2': '36'}),
    rw('Channel', 'u', '6', lo=1, hi=165, per={'2': '36'}),
    ro('AutoChannelSupported', 'b', '1'),
    rw('AutoChannelEnable', 'b', '1'),
    rw('AutoChannelRefreshPeriod', 'u', '0'),
    rw('OperatingChannelBandwidth', 's', '20MHz', enum=['20MHz', '40MHz', '80MHz', '160MHz', 'Auto'],
       per={'2': '80MHz'}),
    rw('ExtensionChannel', 's', 'Auto', enum=['AboveControlChannel', 'BelowControlChannel', 'Auto']),
    rw('GuardInterval', 's', 'Auto', enum=['400nsec', '800nsec', 'Auto']),
    rw('MCS', 'i', '-1', lo=-1, hi=31),
    ro('TransmitPowerSupported', 's', '25,50,75,100'),
    rw('TransmitPower', 'i', '100', lo=-1, hi=100),
    ro('IEEE80211hSupported', 'b', '0', per={'2': '1'}),
    rw('IEEE80211hEnabled', 'b', '0', per={'2': '1'}),
    rw('RegulatoryDomain', 's', 'DE ', maxlen=3),
], [if_stats(errors=False)], multi=dict(max=2, add='refuse', inst={D + 'WiFi.Radio': '1,2'}))

ssid = O('SSID', iface_head('cpe-ssid{i}', 'wlan{i}', lower='Device.WiFi.Radio.{i}') + [
    ro('BSSID', 's', '00:25:9E:10:20:3{i}'),
    ro('MACAddress', 's', '00:25:9E:10:20:3{i}'),
    rw('SSID', 's', 'Zorb-{i}', noti=1, maxlen=32, per={'2': 'Zorb-5G'}),
], [if_stats()], multi=dict(max=4, add='ok', inst={D + 'WiFi.SSID': '1,2'}))

assoc = O('AssociatedDevice', [
    ro('MACAddress', 's', '3C:22:FB:00:10:0{i}'),
    ro('AuthenticationState', 'b', '1'),
    ro('LastDataDownlinkRate', 'u', '144000'),
    ro('LastDataUplinkRate', 'u', '72000'),
    ro('SignalStrength', 'i', '-52'),
    ro('Retransmissions', 'u', '0'),
    ro('Active', 'b', '1'),
], multi=dict(max=32, add='refuse', inst={D + 'WiFi.AccessPoint.%d.AssociatedDevice': '1'}))

SEC_MODES = ['None', 'WEP-64', 'WEP-128', 'WPA-Personal', 'WPA2-Personal', 'WPA-WPA2-Personal',
             'WPA-Enterprise', 'WPA2-Enterprise', 'WPA-WPA2-Enterprise']
security = O('Security', [
    ro('ModesSupported', 's', ','.join(SEC_MODES)),
    rw('ModeEnabled', 's', 'WPA2-Personal', enum=SEC_MODES),
    wo('WEPKey', 's', '', kind='password', maxlen=26),
    wo('PreSharedKey', 's', '', kind='password', maxlen=64),
    wo('KeyPassphrase', 's', '', kind='password', maxlen=63),
    rw('RekeyingInterval', 'u', '3600'),
    rw('RadiusServerIPAddr', 's', '0.0.0.0', kind='ipv4'),
    rw('RadiusServerPort', 'u', '1812', lo=0, hi=65535),
    wo('RadiusSecret', 's', '', kind='password', maxlen=64),
])

wps = O('WPS', [
    rw('Enable', 'b', '1'),
    ro('ConfigMethodsSupported', 's', 'PushButton,PIN'),
    rw('ConfigMethodsEnabled', 's', 'PushButton', enum=['PushButton', 'PIN', 'PushButton,PIN']),
])

access_point = O('AccessPoint', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Enabled', enum=['Disabled', 'Enabled', 'Error_Misconfigured', 'Error']),
    rw('Alias', 's', 'cpe-ap{i}', maxlen=64),
    rw('SSIDReference', 's', 'Device.WiFi.SSID.{i}', maxlen=256),
    rw('SSIDAdvertisementEnabled', 'b', '1'),
    rw('RetryLimit', 'u', '7', lo=0, hi=127),
    ro('WMMCapability', 'b', '1'),
    ro('UAPSDCapability', 'b', '1'),
    rw('WMMEnable', 'b', '1'),
    rw('UAPSDEnable', 'b', '0'),
    count('AssociatedDeviceNumberOfEntries', 'WiFi.AccessPoint.%d.AssociatedDevice'),
    rw('MaxAssociatedDevices', 'u', '32'),
    rw('IsolationEnable', 'b', '0'),
    rw('MACAddressControlEnabled', 'b', '0'),
    rw('AllowedMACAddress', 's', '', maxlen=1024),
], [security, wps, assoc], multi=dict(max=4, add='ok', inst={D + 'WiFi.AccessPoint': '1,2'}))

wifi = O('WiFi', [
    count('RadioNumberOfEntries', 'WiFi.Radio'),
    count('SSIDNumberOfEntries', 'WiFi.SSID'),
    count('AccessPointNumberOfEntries', 'WiFi.AccessPoint'),
], [radio, ssid, access_point])

host = O('Host', [
    rw('Alias', 's', 'cpe-host{i}', maxlen=64),
    ro('PhysAddress', 's', '3C:22:FB:00:10:0{i}'),
    ro('IPAddress', 's', '192.168.1.10{i}'),
    ro('AddressSource', 's', 'DHCP', per={'3': 'Static'}),
    ro('DHCPClient', 's', 'Device.DHCPv4.Server.Pool.1', per={'3': ''}),
    ro('LeaseTimeRemaining', 'i', '86400', per={'3': '-1'}),
    ro('AssociatedDevice', 's', '', per={'1': 'Device.WiFi.AccessPoint.1.AssociatedDevice.1'}),
    ro('Layer1Interface', 's', 'Device.Ethernet.Interface.2', per={'1': 'Device.WiFi.SSID.1'}),
    ro('Layer3Interface', 's', 'Device.IP.Interface.2'),
    ro('HostName', 's', 'host-{i}', per={'1': 'phone', '2': 'laptop', '3': 'nas'}),
    ro('Active', 'b', '1'),
    ro('IPv4AddressNumberOfEntries', 'u', '1'),
    ro('IPv6AddressNumberOfEntries', 'u', '0'),
], multi=dict(max=64, add='refuse', inst={D + 'Hosts.Host': '1,2,3'}))

hosts = O('Hosts', [count('HostNumberOfEntries', 'Hosts.Host')], [host])

pool = O('Pool', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Enabled', enum=STATUS_EN),
    rw('Alias', 's', 'cpe-pool{i}', maxlen=64),
    rw('Order', 'u', '{i}', lo=1, hi=4294967295),
    rw('Interface', 's', 'Device.IP.Interface.2', maxlen=256),
    rw('MinAddress', 's', '192.168.1.100', kind='ipv4'),
    rw('MaxAddress', 's', '192.168.1.199', kind='ipv4'),
    rw('ReservedAddresses', 's', '', maxlen=256),
    rw('SubnetMask', 's', '255.255.255.0', kind='ipv4'),
    rw('DNSServers', 's', '192.168.1.1', maxlen=64),
    rw('DomainName', 's', 'home', maxlen=64),
    rw('IPRouters', 's', '192.168.1.1', maxlen=64),
    rw('LeaseTime', 'i', '86400', lo=-1, hi=2147483647),
    ro('StaticAddressNumberOfEntries', 'u', '0'),
    ro('OptionNumberOfEntries', 'u', '0'),
    ro('ClientNumberOfEntries', 'u', '2'),
], multi=dict(max=4, add='ok', inst={D + 'DHCPv4.Server.Pool': '1'}))

dhcpv4 = O('DHCPv4', [ro('ClientNumberOfEntries', 'u', '1')], [
    O('Server', [rw('Enable', 'b', '1'), count('PoolNumberOfEntries', 'DHCPv4.Server.Pool')], [pool]),
])

nat_if = O('InterfaceSetting', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Enabled', enum=['Disabled', 'Enabled', 'Enabled_NATForcedDisabled',
                                       'Enabled_PortMappingDisabled', 'Error_Misconfigured', 'Error']),
    rw('Alias', 's', 'cpe-natif{i}', maxlen=64),
    rw('Interface', 's', 'Device.IP.Interface.1', maxlen=256),
], multi=dict(max=2, add='refuse', fn='NATIf', inst={D + 'NAT.InterfaceSetting': '1'}))

port_mapping = O('PortMapping', [
    rw('Enable', 'b', '0'),
    ro('Status', 's', 'Disabled', enum=['Disabled', 'Enabled', 'Error_Misconfigured', 'Error']),
    rw('Alias', 's', 'cpe-pm{i}', maxlen=64),
    rw('Interface', 's', 'Device.IP.Interface.1', maxlen=256),
    rw('AllInterfaces', 'b', '0'),
    rw('LeaseDuration', 'u', '0'),
    rw('RemoteHost', 's', '', maxlen=45),
    rw('ExternalPort', 'u', '0', lo=0, hi=65535),
    rw('ExternalPortEndRange', 'u', '0', lo=0, hi=65535),
    rw('InternalPort', 'u', '0', lo=0, hi=65535),
    rw('Protocol', 's', 'TCP', enum=['TCP', 'UDP']),
    rw('InternalClient', 's', '', maxlen=256),
    rw('Description', 's', '', maxlen=256),
], multi=dict(max=32, add='ok', inst={D + 'NAT.PortMapping': ''}))

nat = O('NAT', [
    count('InterfaceSettingNumberOfEntries', 'NAT.InterfaceSetting'),
    count('PortMappingNumberOfEntries', 'NAT.PortMapping'),
], [nat_if, port_mapping])

fwd = O('IPv4Forwarding', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Enabled', enum=STATUS_EN),
    rw('Alias', 's', 'cpe-route{i}', maxlen=64),
    ro('StaticRoute', 'b', '0'),
    rw('DestIPAddress', 's', '0.0.0.0', kind='ipv4'),
    rw('DestSubnetMask', 's', '0.0.0.0', kind='ipv4'),
    rw('ForwardingPolicy', 'i', '-1', lo=-1, hi=2147483647),
    rw('GatewayIPAddress', 's', '10.20.30.1', kind='ipv4'),
    rw('Interface', 's', 'Device.IP.Interface.1', maxlen=256),
    ro('Origin', 's', 'DHCPv4'),
    rw('ForwardingMetric', 'i', '-1', lo=-1, hi=2147483647),
], multi=dict(max=16, add='ok', inst={D + 'Routing.Router.%d.IPv4Forwarding': '1'}))

router = O('Router', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Enabled', enum=STATUS_EN),
    rw('Alias', 's', 'cpe-router{i}', maxlen=64),
    count('IPv4ForwardingNumberOfEntries', 'Routing.Router.%d.IPv4Forwarding'),
], [fwd], multi=dict(max=1, add='refuse', inst={D + 'Routing.Router': '1'}))

routing = O('Routing', [count('RouterNumberOfEntries', 'Routing.Router')], [router])

dns_server = O('Server', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Enabled', enum=['Disabled', 'Enabled', 'Error']),
    rw('Alias', 's', 'cpe-dns{i}', maxlen=64),
    rw('DNSServer', 's', '10.20.30.1', maxlen=45, per={'2': '2001:db8:ffff::1'}),
    rw('Interface', 's', 'Device.IP.Interface.1', maxlen=256),
    ro('Type', 's', 'DHCPv4', per={'2': 'DHCPv6'}),
], multi=dict(max=4, add='ok', fn='DNSServer', inst={D + 'DNS.Client.Server': '1,2'}))

dns = O('DNS', [], [
    O('Client', [
        rw('Enable', 'b', '1'),
        ro('Status', 's', 'Enabled', enum=['Disabled', 'Enabled', 'Error']),
        count('ServerNumberOfEntries', 'DNS.Client.Server'),
    ], [dns_server]),
])

root = O(ROOT, [
    ro('RootDataModelVersion', 's', '2.15'),
], [device_info, management_server, time_obj, ethernet, ip, wifi, hosts, dhcpv4, nat, routing, dns])

FIXED = [('lib', LIB_PATH), ('install', 'install'), ('manu', 'tr181_manu'), ('oui', 'tr181_oui'),
         ('class', 'tr181_class'), ('serial', 'tr181_serial'), ('paramkey', 'tr181_paramkey'),
         ('upfig', 'upfig'), ('uplog', 'uplog'), ('downsys', 'downsys'), ('downkil', 'downkil'),
         ('downpar', 'downpar'), ('taskwst', 'taskwst'), ('taskweb', 'taskweb'), ('taskfla', 'taskfla'),
         ('taskreb', 'taskreb'), ('ca_cert', '/etc/cwmpd/ca.pem'), ('cl_cert', '/etc/cwmpd/client.pem'),
         ('cl_key', '/etc/cwmpd/client.key'), ('wandev', 'tr181_wandev'), ('trcmd', 'trcmd'),
         ('factory_reset', 'factory_reset'), ('diagnostic', 'tr181_diagnostic')]


def main():
    print(generate(root, FIXED, PREFIX, 'gen_model_tr181.py', 'examples/param-tr181.xml',
                   'devsim/params_table_tr181.cpp',
                   'TR-181 Device:2 model of the Zorb ZR-1000 gateway'))


if __name__ == '__main__':
    sys.exit(main())
