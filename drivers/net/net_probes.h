// Probe functions of the compiled-in network drivers, searched by the
// start-up probes of the built-in Ethernet placeholders: 0 when a card was
// found and set up on the device.
#pragma once

struct netdevice;

int SK_init(netdevice* dev);   // shared-memory LANCE ISA card
int atp_init(netdevice* dev);  // parallel-port pocket adapter
int pcnet_probe(netdevice* dev);  // test images only: the emulator's PCI LANCE card

int ethif_probe(netdevice* dev);
int fcif_probe(netdevice* dev);
int trif_probe(netdevice* dev);
int fddiif_probe(netdevice* dev);

// One entry of a driver probe list.
struct net_probe {
    int (*probe)(netdevice* dev);
    int status;  // the first autoprobe result; 0 = not yet failed
};
int probe_list(netdevice* dev, net_probe* list);
