#!/usr/bin/env python3
"""Generates a large gateway model: the sample gateway's objects (taken from
examples/gen_model.py, or with --root Device from examples/gen_model_tr181.py)
with many static instances, about 5,000 leaves, for the whole-tree tests and
benchmarks.

    gen_large_model.py <out-dir> [--root InternetGatewayDevice|Device] [--lib PATH] [--list FILE]

Writes <out-dir>/param.xml and prints the number of leaf parameters. Every
multi-instance object has rw 2 and a max equal to its instance count: a
device library that reports instances 1 to max for each (a plain library
from tests/devlib/gen_plainlib.py --all-instances) gives the agent the whole
tree at start-up. --lib sets the library path written into the file
(default: the installed simulated gateway's); --list writes one line per
leaf: full path, type, rw and device function, tab-separated.

Nothing here is committed output: the file is made in the build tree when a
test or a benchmark needs it. As a module, leaves(path) expands any
param.xml the same way (each multi-instance object with instances 1..max).
"""
import argparse
import os
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import gen_model as gm  # noqa: E402  (the sample model's descriptions)
import gen_model_tr181 as g2  # noqa: E402  (the same gateway under Device)
from gen_model import O, ro, rw  # noqa: E402

# How many instances each table holds. The products give the leaf count
# printed at the end; the deepest table (PortMapping) sits at the fourth
# instance level, the deepest the agent records.
COUNTS = dict(LANDevice=2, WLANConfiguration=4, Host=48, LANEthernetInterfaceConfig=4,
              WANDevice=2, WANConnectionDevice=4, WANIPConnection=2, WANPPPConnection=1,
              PortMapping=16, Forwarding=16)


def table(o, name=None, count=None, inst_func=None, obj_func=None):
    """A copy of o as a table of static instances."""
    name = name or o.name
    t = O(name, o.params, o.children)
    t.count = count if count is not None else COUNTS[name]
    t.inst_func = inst_func or ("dev_inst_" + name)
    t.obj_func = obj_func or ("dev_obj_" + name)
    return t


def port_mapping(owner):
    return table(O('PortMapping', [
        rw('PortMappingEnable', 'b', '1'),
        rw('PortMappingLeaseDuration', 'u', '0'),
        rw('RemoteHost', 's', ''),
        rw('ExternalPort', 'u', '8080'),
        rw('InternalPort', 'u', '80'),
        rw('PortMappingProtocol', 's', 'TCP'),
        rw('InternalClient', 's', '192.168.1.20'),
        rw('PortMappingDescription', 's', 'web server'),
    ]), inst_func="dev_inst_%sPortMap" % owner, obj_func="dev_obj_%sPortMap" % owner)


lan_eth = O('LANEthernetInterfaceConfig', [
    rw('Enable', 'b', '1'),
    ro('Status', 's', 'Up'),
    ro('MACAddress', 's', '00:25:9E:10:20:0{i}'),
    rw('MaxBitRate', 's', 'Auto'),
    rw('DuplexMode', 's', 'Auto'),
] + gm.stats())

ip_interface = table(gm.ip_interface, count=1)
lan_host_cfg = O('LANHostConfigManagement', gm.lan_host_cfg.params, [ip_interface])
hosts = O('Hosts', gm.hosts.params, [table(gm.host)])
lan_device = table(O('LANDevice', gm.lan_device.params,
                     [lan_host_cfg, table(lan_eth, inst_func='dev_inst_LANEthIf', obj_func='dev_obj_LANEthIf'), table(gm.wlan), hosts]))

wan_ip = table(O('WANIPConnection', gm.wan_ip.params, [port_mapping('IP')]))
wan_ppp = table(O('WANPPPConnection', gm.wan_ppp.params, [port_mapping('PPP')]))
wan_conn_dev = table(O('WANConnectionDevice', gm.wan_conn_dev.params, [wan_ip, wan_ppp]))
wan_device = table(O('WANDevice', gm.wan_device.params, [gm.wan_common, wan_conn_dev]))
layer3 = O('Layer3Forwarding', gm.layer3.params, [table(gm.forwarding)])

root = O('InternetGatewayDevice', gm.root.params,
         [gm.device_info, gm.management_server, gm.time_obj, lan_device, wan_device, layer3, gm.ipping])


# The TR-181 model with full tables: its tables nest two deep at most
# (IP.Interface.{i}.IPv4Address.{i}, WiFi.AccessPoint.{i}.AssociatedDevice.{i},
# Routing.Router.{i}.IPv4Forwarding.{i}); the counts give about 5,000 leaves.
def t2(o, count, fn=None, children=None):
    fn = fn or o.name
    return table(O(o.name, o.params, o.children if children is None else children), count=count,
                 inst_func='tr181_inst_' + fn, obj_func='tr181_obj_' + fn)


def tr181_root():
    ip_if = t2(g2.ip_if, 8, 'IPIf', [t2(g2.ipv4, 4), t2(g2.ipv6, 4), g2.ip_if.children[2]])
    ap = t2(g2.access_point, 8, children=[g2.security, g2.wps, t2(g2.assoc, 16)])
    router = t2(g2.router, 1, children=[t2(g2.fwd, 40)])
    return O(g2.ROOT, g2.root.params, [
        g2.device_info, g2.management_server, g2.time_obj,
        O('Ethernet', g2.ethernet.params, [t2(g2.eth_if, 8, 'EthIf'), t2(g2.eth_link, 4, 'EthLink')]),
        O('IP', g2.ip.params, [ip_if, g2.ip.children[1]]),
        O('WiFi', g2.wifi.params, [t2(g2.radio, 2), t2(g2.ssid, 8), ap]),
        O('Hosts', g2.hosts.params, [t2(g2.host, 80)]),
        O('DHCPv4', g2.dhcpv4.params, [O('Server', g2.dhcpv4.children[0].params, [t2(g2.pool, 4)])]),
        O('NAT', g2.nat.params, [t2(g2.nat_if, 2, 'NATIf'), t2(g2.port_mapping, 80)]),
        O('Routing', g2.routing.params, [router]),
        O('DNS', [], [O('Client', g2.dns.children[0].params, [t2(g2.dns_server, 4, 'DNSServer')])]),
    ])


# Per root: the model, the prefix of its parameter functions, its fixed list.
ROOTS = {'InternetGatewayDevice': (root, 'dev', gm.FIXED), 'Device': (tr181_root(), 'tr181', g2.FIXED)}


def emit(o, parts, ind, out, prefix='dev'):
    """Appends the XML lines of object o; parts: names for function names."""
    pad = '  ' * ind
    multi = hasattr(o, 'count')
    if multi:
        assert len(o.inst_func) < 30 and len(o.obj_func) < 30, o.name
        out.append('%s<obj name="%s" rw="2" max="%d" obj_dev_func="%s" obj_instance_func="%s">'
                   % (pad, o.name, o.count, o.obj_func, o.inst_func))
        out.append('%s  <obj name="0" rw="1">' % pad)
        ind += 1
    else:
        out.append('%s<obj name="%s" rw="0">' % (pad, o.name))
    inner = '  ' * (ind + 1)
    for p in o.params:
        fn = p.func if p.kind == 'fixed' else prefix + '_' + '_'.join(parts[1:] + [o.name, p.name])
        assert len(fn) < 150 and len(p.name) < 60, fn
        attrs = 'name="%s" type="%s" rw="%d" dev_func="%s"' % (p.name, gm.TYPE_TEXT[p.t], p.rw, fn)
        if p.noti:
            attrs += ' noti="%d"' % p.noti
        if p.noti_rw != 1:
            attrs += ' noti_rw="%d"' % p.noti_rw
        out.append('%s<param %s/>' % (inner, attrs))
    for c in o.children:
        emit(c, parts + [o.name], ind + 1, out, prefix)
    if multi:
        out.append('%s  </obj>' % pad)
    out.append('%s</obj>' % pad)


def model_text(lib, root_name='InternetGatewayDevice'):
    model, prefix, fixed = ROOTS[root_name]
    out = []
    emit(model, [], 2, out, prefix)
    title = 'TR-098 InternetGatewayDevice' if root_name == 'InternetGatewayDevice' else 'TR-181 Device:2'
    xml = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<!--Param.xml: %s model with about 5,000 parameters.' % title,
           '    Generated by examples/gen_large_model.py; every table has max instances.-->',
           '<TR069>', '  <model>'] + out + ['  </model>', '  <functions>']
    for el, v in fixed:
        xml.append('    <%s name="%s"/>' % (el, lib if el == 'lib' else v))
    return '\n'.join(xml + ['  </functions>', '</TR069>', ''])


def leaves(path):
    """(objects, parameters) of a param.xml with every multi-instance object
    holding instances 1..max: objects as [(path ending '.', rw)], parameters
    as [(path, type text, rw, dev_func)], both in document order."""
    objs, params = [], []

    def walk(el, prefix):
        name = el.get('name')
        here = prefix + name + '.'
        objs.append((here, int(el.get('rw'))))
        kids = list(el)
        if kids and kids[0].tag == 'obj' and kids[0].get('name') == '0':
            for i in range(1, int(el.get('max') or 0) + 1):
                inst = here + '%d.' % i
                objs.append((inst, int(kids[0].get('rw'))))
                body(kids[0], inst)
            return
        body(el, here)

    def body(el, here):
        for k in el:
            if k.tag == 'param':
                params.append((here + k.get('name'), k.get('type'), int(k.get('rw')), k.get('dev_func')))
            elif k.tag == 'obj':
                walk(k, here)

    top = ET.parse(path).getroot().find('model').find('obj')
    walk(top, '')
    return objs, params


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('out_dir')
    ap.add_argument('--root', choices=sorted(ROOTS), default='InternetGatewayDevice')
    ap.add_argument('--lib', default=gm.LIB_PATH)
    ap.add_argument('--list')
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    path = os.path.join(args.out_dir, 'param.xml')
    text = model_text(args.lib, args.root)
    with open(path + '.tmp', 'w') as f:
        f.write(text)
    os.replace(path + '.tmp', path)
    objs, params = leaves(path)
    if args.list:
        with open(args.list, 'w') as f:
            f.writelines('%s\t%s\t%d\t%s\n' % p for p in params)
    print('%s: %d parameters (%d writable) in %d objects and instances'
          % (path, len(params), sum(1 for p in params if p[2] != 0), len(objs)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
