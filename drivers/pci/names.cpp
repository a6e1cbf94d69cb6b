// Names for /proc/pci: device names by vendor and device id (a table kept
// in ascending order for its binary search), vendor names and class names.
#include "pci_internal.h"

const pci_dev_info dev_info[] = {
    {0x0e11, 0x0001, "PCI to EISA Bridge"},
    {0x0e11, 0x0002, "PCI to ISA Bridge"},
    {0x0e11, 0x3032, "QVision 1280/p"},
    {0x0e11, 0x4000, "Smart-2/P RAID Controller"},
    {0x0e11, 0x6010, "Hot Plug PCI Bridge"},
    {0x1000, 0x0001, "53c810"},
    {0x1000, 0x0002, "53c820"},
    {0x1000, 0x0003, "53c825"},
    {0x1000, 0x0004, "53c815"},
    {0x1000, 0x0005, "53c810AP"},
    {0x1000, 0x0012, "53c895a"},
    {0x1002, 0x4158, "68800AX"},
    {0x1002, 0x4354, "215CT222"},
    {0x1002, 0x4358, "210888CX"},
    {0x1002, 0x4742, "Rage Pro AGP 2X"},
    {0x1002, 0x4744, "Rage Pro AGP 1X"},
    {0x1003, 0x0201, "0201"},
    {0x1004, 0x0005, "82C592-FC1"},
    {0x1004, 0x0006, "82C593-FC1"},
    {0x1004, 0x0007, "82C594-AFC2"},
    {0x1004, 0x0009, "82C597-AFC2"},
    {0x1005, 0x2301, "ALG2301"},
    {0x1005, 0x2302, "ALG2302"},
    {0x100b, 0x0001, "DP83810"},
    {0x100b, 0x0002, "87415"},
    {0x100b, 0x000e, "87560 Legacy I/O"},
    {0x100b, 0x000f, "OHCI Compliant FireWire Controller"},
    {0x100c, 0x3202, "ET4000W32P-A"},
    {0x100c, 0x3205, "ET4000W32P-B"},
    {0x100c, 0x3206, "ET4000W32P-D"},
    {0x100c, 0x3207, "ET4000W32P-C"},
    {0x100e, 0x9000, "P9000"},
    {0x100e, 0x9001, "P9000"},
    {0x100e, 0x9100, "P9100"},
    {0x1011, 0x0001, "DC21050"},
    {0x1011, 0x0002, "DC21040"},
    {0x1011, 0x0004, "DC21030"},
    {0x1011, 0x0007, "NVRAM"},
    {0x1011, 0x0009, "DC21140"},
    {0x1011, 0x0019, "DC21142"},
    {0x1013, 0x0038, "GD 7548"},
    {0x1013, 0x0040, "GD 7555 Flat Panel GUI Accelerator"},
    {0x1013, 0x004c, "GD 7556 Video/Graphics LCD/CRT Ctrlr"},
    {0x1013, 0x00a0, "GD 5430"},
    {0x1013, 0x00b8, "GD 5446"},
    {0x1014, 0x000a, "Fire Coral"},
    {0x1014, 0x0018, "TR"},
    {0x1014, 0x001b, "GXT-150P"},
    {0x1014, 0x001d, "82G2675"},
    {0x101c, 0x0193, "WD33C193A"},
    {0x101c, 0x0196, "WD33C196A"},
    {0x101c, 0x0197, "WD33C197A"},
    {0x101c, 0x0296, "WD33C296A"},
    {0x1022, 0x2000, "79C970"},
    {0x1022, 0x2001, "79C978"},
    {0x1022, 0x2020, "53C974"},
    {0x1022, 0x7006, "AMD-751 System Controller"},
    {0x1022, 0x7007, "AMD-751 AGP Bridge"},
    {0x1023, 0x8400, "CyberBlade/i7"},
    {0x1023, 0x8420, "CyberBlade/i7d"},
    {0x1023, 0x8500, "CyberBlade/i1"},
    {0x1023, 0x9320, "TGUI 9320"},
    {0x1025, 0x1435, "M1435"},
    {0x1025, 0x1445, "M1445"},
    {0x1025, 0x1449, "M1449"},
    {0x1025, 0x1451, "M1451"},
    {0x1028, 0x0001, "PowerEdge Expandable RAID Controller 2/Si"},
    {0x1028, 0x0002, "PowerEdge Expandable RAID Controller 3/Di"},
    {0x102b, 0x0010, "MGA-I Impression"},
    {0x102b, 0x0518, "Atlas PX2085"},
    {0x102b, 0x0519, "Millennium"},
    {0x102b, 0x051a, "Mystique"},
    {0x102c, 0x00b8, "64310"},
    {0x102c, 0x00c0, "F69000 HiQVideo"},
    {0x102c, 0x00d0, "F65545"},
    {0x102c, 0x00d8, "F65545"},
    {0x102f, 0x0009, "r4x00"},
    {0x102f, 0x0020, "ATM"},
    {0x1031, 0x5601, "MiroVIDEO DC20 I/O & JPEG"},
    {0x1031, 0x5607, "Video I/O & JPEG"},
    {0x1031, 0x5631, "Media 3D"},
    {0x1031, 0x6057, "MiroVIDEO DC10/DC30"},
    {0x1033, 0x0001, "PCI to 486 like bus Bridge"},
    {0x1033, 0x0002, "PCI to VL98 Bridge"},
    {0x1033, 0x0003, "ATM Controller"},
    {0x1033, 0x0004, "R4000 PCI bus Bridge"},
    {0x1036, 0x0000, "TMC-18C30"},
    {0x1039, 0x0001, "5591/5592 AGP"},
    {0x1039, 0x0002, "6202"},
    {0x1039, 0x0008, "85C503/5513"},
    {0x1039, 0x0009, "ACPI"},
    {0x103c, 0x1005, "A4977A Visualize EG"},
    {0x103c, 0x1030, "J2585A"},
    {0x103c, 0x1031, "J2585B"},
    {0x103c, 0x1064, "79C970 PCnet Ethernet Controller"},
    {0x1042, 0x1000, "FDC 37C665"},
    {0x1042, 0x1001, "37C922"},
    {0x1042, 0x3000, "Samurai_0"},
    {0x1042, 0x3010, "Samurai_1"},
    {0x1044, 0xa400, "SmartCache/Raid"},
    {0x1044, 0xa500, "PCI Bridge"},
    {0x1044, 0xa501, "SmartRAID V Controller"},
    {0x1045, 0xa0f8, "82C750 Vendetta USB Controller"},
    {0x1045, 0xc101, "92C264"},
    {0x1045, 0xc178, "92C178"},
    {0x1045, 0xc557, "82C557"},
    {0x1048, 0x1000, "QuickStep 1000"},
    {0x1048, 0x3000, "QuickStep 3000"},
    {0x104a, 0x0008, "STG 2000X"},
    {0x104a, 0x0009, "STG 1764X"},
    {0x104a, 0x1746, "STG 1746X"},
    {0x104a, 0x3520, "MPEG-II decoder card"},
    {0x104b, 0x0140, "BT-946C"},
    {0x104b, 0x1040, "BT-958"},
    {0x104b, 0x8130, "Flashpoint LT"},
    {0x104c, 0x0500, "100 MBit LAN Controller"},
    {0x104c, 0x0508, "TMS380C2X Compressor Interface"},
    {0x104c, 0x1000, "Eagle i/f AS"},
    {0x104c, 0x3d04, "TVP4010 Permedia"},
    {0x104d, 0x8009, "CXD1947Q i.LINK Controller"},
    {0x104d, 0x8039, "CXD3222 i.LINK Controller"},
    {0x104e, 0x0017, "OTI-64017"},
    {0x104e, 0x0107, "OTI-107 Spitfire"},
    {0x104e, 0x0109, "Video Adapter"},
    {0x104e, 0x0111, "OTI-64111 Spitfire"},
    {0x1050, 0x0000, "NE2000"},
    {0x1050, 0x0001, "W83769F"},
    {0x1050, 0x0105, "W82C105"},
    {0x1050, 0x0840, "W89C840"},
    {0x1054, 0x0001, "PCI Bridge"},
    {0x1054, 0x0002, "PCI bus Controller"},
    {0x1055, 0x9130, "SLC90E66 [Victory66] IDE"},
    {0x1055, 0x9460, "SLC90E66 [Victory66] ISA"},
    {0x1055, 0x9462, "SLC90E66 [Victory66] USB"},
    {0x1055, 0x9463, "SLC90E66 [Victory66] ACPI"},
    {0x1057, 0x0001, "MPC105 [Eagle]"},
    {0x1057, 0x0002, "MPC106 [Grackle]"},
    {0x1057, 0x0003, "MPC8240 [Kahlua]"},
    {0x1057, 0x0100, "MC145575 [HFC-PCI]"},
    {0x105a, 0x4d33, "20246"},
    {0x105a, 0x4d38, "20262"},
    {0x105a, 0x5300, "DC5300"},
    {0x105d, 0x2309, "Imagine 128"},
    {0x105d, 0x2339, "Imagine 128-II"},
    {0x105d, 0x493d, "Imagine 128 T2R [Ticket to Ride]"},
    {0x105d, 0x5348, "Revolution 4"},
    {0x1060, 0x0001, "UM82C881"},
    {0x1060, 0x0002, "UM82C886"},
    {0x1060, 0x0101, "UM8673F"},
    {0x1060, 0x0881, "UM8881F"},
    {0x1069, 0x0001, "DAC960P"},
    {0x1069, 0x0002, "DAC960PD"},
    {0x1069, 0x0010, "DAC960PX"},
    {0x1069, 0xba55, "eXtremeRAID support Device"},
    {0x106b, 0x0001, "Bandit PowerPC host bridge"},
    {0x106b, 0x0002, "Grand Central I/O"},
    {0x106b, 0x0003, "Control Video"},
    {0x106b, 0x0004, "PlanB Video-In"},
    {0x1073, 0x0001, "3D graphics controller"},
    {0x1073, 0x0002, "YGV615 [RPA3 3D-Graphics Controller]"},
    {0x1073, 0x0003, "YMF-740"},
    {0x1073, 0x0004, "YMF-724"},
    {0x1074, 0x4e78, "82c500/1"},
    {0x1077, 0x1016, "ISP10160 Single Channel Ultra3 SCSI Processor"},
    {0x1077, 0x1020, "ISP1020"},
    {0x1077, 0x1022, "ISP1022"},
    {0x1077, 0x1080, "ISP1080"},
    {0x1078, 0x0000, "5510"},
    {0x1078, 0x0001, "PCI Master"},
    {0x1078, 0x0002, "5520"},
    {0x1078, 0x0100, "5530 Legacy"},
    {0x107d, 0x0000, "P86C850"},
    {0x1080, 0x0600, "82C599"},
    {0x1080, 0xc691, "Cypress CY82C691"},
    {0x1080, 0xc693, "82C693"},
    {0x108d, 0x0001, "OC-3136/3137"},
    {0x108d, 0x0002, "OC-2183/2185"},
    {0x108d, 0x0004, "OC-2326"},
    {0x108d, 0x0005, "OC-2325"},
    {0x108e, 0x0001, "EBUS"},
    {0x108e, 0x1000, "EBUS"},
    {0x108e, 0x1001, "Happy Meal"},
    {0x108e, 0x1100, "RIO EBUS"},
    {0x1092, 0x00a0, "SpeedStar Pro SE"},
    {0x1092, 0x00a8, "SpeedStar 64"},
    {0x1092, 0x0550, "Viper V550"},
    {0x1092, 0x08d4, "Supra 2260 Modem"},
    {0x1093, 0x0160, "PCI-DIO-96"},
    {0x1093, 0x0162, "PCI-MIO-16XE-50"},
    {0x1093, 0x1170, "PCI-MIO-16XE-10"},
    {0x1093, 0x1180, "PCI-MIO-16E-1"},
    {0x1095, 0x0640, "640 (rev 1)"},
    {0x1095, 0x0643, "643"},
    {0x1095, 0x0646, "646"},
    {0x1095, 0x0647, "647"},
    {0x1098, 0x0001, "QD8500"},
    {0x1098, 0x0002, "QD8580"},
    {0x109e, 0x0350, "Bt848"},
    {0x109e, 0x0351, "Bt849"},
    {0x109e, 0x036c, "Bt879 Video Capture"},
    {0x109e, 0x036e, "Bt878"},
    {0x10a8, 0x0000, "STB Horizon 64"},
    {0x10a9, 0x0001, "Crosstalk to PCI Bridge"},
    {0x10a9, 0x0002, "Linc I/O controller"},
    {0x10a9, 0x0003, "IOC3 I/O controller"},
    {0x10a9, 0x0004, "O2 MACE"},
    {0x10aa, 0x0000, "ACCM 2188"},
    {0x10ad, 0x0001, "W83769F"},
    {0x10ad, 0x0003, "SL82C103"},
    {0x10ad, 0x0005, "SL82C105"},
    {0x10ad, 0x0103, "SL82c103"},
    {0x10b5, 0x9036, "9036"},
    {0x10b5, 0x9050, "PCI <-> IOBus Bridge"},
    {0x10b5, 0x9060, "9060"},
    {0x10b5, 0x9080, "9080"},
    {0x10b6, 0x0001, "Smart 16/4 PCI Ringnode"},
    {0x10b6, 0x0002, "Smart 16/4 PCI Ringnode Mk2"},
    {0x10b6, 0x0003, "Smart 16/4 PCI Ringnode Mk3"},
    {0x10b6, 0x0004, "Smart 16/4 PCI Ringnode Mk1"},
    {0x10b7, 0x0001, "3c985 1000BaseSX"},
    {0x10b7, 0x3390, "3c339 TokenLink Velocity"},
    {0x10b7, 0x3590, "3c359 TokenLink Velocity XL"},
    {0x10b7, 0x4500, "3c450 Cyclone/unknown"},
    {0x10b8, 0x0005, "83C170QF"},
    {0x10b8, 0x0006, "LANEPIC"},
    {0x10b8, 0x1000, "FDC 37C665"},
    {0x10b8, 0x1001, "FDC 37C922"},
    {0x10b9, 0x0111, "C-Media CMI8738/C3DX Audio Device (OEM)"},
    {0x10b9, 0x1435, "M1435"},
    {0x10b9, 0x1445, "M1445 [VL Bridge & EIDE]"},
    {0x10b9, 0x1449, "M1449"},
    {0x10b9, 0x5229, "M5229 IDE"},
    {0x10c8, 0x0001, "NM2070 [MagicGraph 128]"},
    {0x10c8, 0x0002, "NM2090 [MagicGraph 128V]"},
    {0x10c8, 0x0003, "NM2093 [MagicGraph 128ZV]"},
    {0x10c8, 0x0004, "NM2160 [MagicGraph 128XD]"},
    {0x10cd, 0x1100, "ASC1100"},
    {0x10cd, 0x1200, "ASC1200 [(abp940) Fast SCSI-II]"},
    {0x10cd, 0x1300, "ABP940-U / ABP960-U"},
    {0x10cd, 0x2300, "ABP940-UW"},
    {0x10d9, 0x0512, "MX98713"},
    {0x10d9, 0x0531, "MX987x5"},
    {0x10d9, 0x8625, "MX86250"},
    {0x10d9, 0x8888, "MX86200"},
    {0x10dd, 0x0001, "3D graphics processor"},
    {0x10de, 0x0008, "NV1"},
    {0x10de, 0x0009, "DAC64"},
    {0x10de, 0x0010, "Mutara V08 [NV2]"},
    {0x10de, 0x0020, "Riva TnT 128 [NV04]"},
    {0x10e0, 0x5026, "IMS5026/27/28"},
    {0x10e0, 0x5027, "IMS5027"},
    {0x10e0, 0x5028, "IMS5028"},
    {0x10e0, 0x8849, "IMS8849"},
    {0x10e1, 0x0391, "TRM-S1040"},
    {0x10e1, 0x690c, "DC-690c"},
    {0x10e1, 0xdc29, "DC-290"},
    {0x10e3, 0x0000, "CA91C042 [Universe]"},
    {0x10e3, 0x0860, "CA91C860 [QSpan]"},
    {0x10e8, 0x2011, "Q-Motion Video Capture/Edit board"},
    {0x10e8, 0x4750, "S5933 [Matchmaker]"},
    {0x10e8, 0x5920, "S5920"},
    {0x10e8, 0x8043, "LANai4.x [Myrinet LANai interface chip]"},
    {0x10ec, 0x8029, "8029"},
    {0x10ec, 0x8129, "8129"},
    {0x10ec, 0x8138, "RT8139 (B/C) Cardbus Fast Ethernet Adapter"},
    {0x10ec, 0x8139, "8139"},
    {0x10fa, 0x000c, "TARGA 1000"},
    {0x1101, 0x9100, "INI-9100/9100W"},
    {0x1101, 0x9400, "INI-940"},
    {0x1101, 0x9401, "INI-935"},
    {0x1101, 0x9500, "360P"},
    {0x1102, 0x0002, "SB Live! EMU10000"},
    {0x1102, 0x7002, "SB Live! MIDI/Game Port"},
    {0x1102, 0x8938, "ES1371"},
    {0x1103, 0x0003, "HPT343"},
    {0x1103, 0x0004, "HPT366"},
    {0x1105, 0x8300, "REALmagic Hollywood Plus DVD Decoder"},
    {0x1105, 0x8400, "EM8400"},
    {0x1106, 0x0305, "VT 8363 Apollo KT133"},
    {0x1106, 0x0391, "VT 8371 Apollo KX133"},
    {0x1106, 0x0501, "VT 8501 Apollo MVP4"},
    {0x1106, 0x0505, "VT 82C505"},
    {0x1106, 0x0561, "VT 82C561"},
    {0x1106, 0x0571, "VT 82C586 Apollo IDE"},
    {0x1106, 0x0576, "VT 82C576 3V"},
    {0x1106, 0x0585, "VT 82C585 Apollo VP1/VPX"},
    {0x1106, 0x0586, "VT 82C586 Apollo ISA"},
    {0x1106, 0x0595, "VT 82C595 Apollo VP2"},
    {0x1106, 0x0596, "VT 82C596 Apollo ISA"},
    {0x1106, 0x0597, "VT 82C597 Apollo VP3"},
    {0x1106, 0x0598, "VT 82C598 Apollo MVP3"},
    {0x1106, 0x0601, "VT 8601 Apollo ProMedia"},
    {0x1106, 0x0605, "VT 8605 ProSavage PM133"},
    {0x1106, 0x0680, "VT 82C680 Apollo P6"},
    {0x1106, 0x0686, "VT 82C686 Apollo Super South"},
    {0x1106, 0x0691, "VT 82C691 Apollo Pro"},
    {0x1106, 0x0693, "VT 82C693 Apollo Pro Plus"},
    {0x1106, 0x0926, "VT 86C926 Amazon"},
    {0x1106, 0x1000, "VT 82C570 MV"},
    {0x1106, 0x1106, "VT 82C570 MV"},
    {0x1106, 0x1571, "VT 82C416 MV"},
    {0x1106, 0x1595, "VT 82C595 VP2"},
    {0x1106, 0x3038, "VT 82C586B Apollo USB"},
    {0x1106, 0x3040, "VT 82C586B Apollo ACPI"},
    {0x1106, 0x3043, "VT 86C100A Rhine"},
    {0x1106, 0x3044, "VT 6306 Fire II IEEE 1394 OHCI Link Layer Controller"},
    {0x1106, 0x3050, "VT 82C596 Power Management"},
    {0x1106, 0x3051, "VT 82C596 Power Management"},
    {0x1106, 0x3057, "VT 82C686 Apollo ACPI"},
    {0x1106, 0x3058, "VT 82C686 AC97 Audio"},
    {0x1106, 0x3059, "VT 8233 AC97 Audio"},
    {0x1106, 0x3065, "VT 6102 Rhine-II"},
    {0x1106, 0x3068, "VT 82C686 AC97 Modem"},
    {0x1106, 0x3074, "VT 8233 PCI to ISA Bridge"},
    {0x1106, 0x5030, "VT 82C596 Apollo Pro 133"},
    {0x1106, 0x6100, "VT 85C100A Rhine II"},
    {0x1106, 0x8231, "VT 8231 PCI to ISA Bridge"},
    {0x1106, 0x8235, "VT 8235 Power Management"},
    {0x1106, 0x8305, "VT 8363 Apollo KT133 AGP"},
    {0x1106, 0x8391, "VT 8371 Apollo KX133 AGP"},
    {0x1106, 0x8501, "VT 8501"},
    {0x1106, 0x8596, "VT 82C596 Apollo Pro AGP"},
    {0x1106, 0x8597, "VT 82C597 Apollo VP3 AGP"},
    {0x1106, 0x8598, "VT 82C598 Apollo MVP3 AGP"},
    {0x1106, 0x8601, "VT 8601 Apollo ProMedia AGP"},
    {0x1106, 0x8605, "VT 8605 PM133 AGP"},
    {0x1106, 0x8691, "VT 82C691 Apollo Pro AGP"},
    {0x110a, 0x0002, "Pirahna 2-port"},
    {0x110a, 0x0005, "Tulip controller, power management, switch extender"},
    {0x110a, 0x2102, "DSCC4 WAN adapter"},
    {0x110a, 0x4021, "SIMATIC NET CP 5512 (Communication Processor)"},
    {0x1113, 0x1211, "EN-1207D Fast Ethernet Adapter"},
    {0x1113, 0x1216, "EN-1216 Ethernet Adapter"},
    {0x1113, 0x1217, "EN-1217 Ethernet Adapter"},
    {0x1113, 0x5105, "10Mbps Network card"},
    {0x1119, 0x0000, "GDT 6000/6020/6050"},
    {0x1119, 0x0001, "GDT 6000B/6010"},
    {0x1119, 0x0002, "GDT 6110/6510"},
    {0x1119, 0x0003, "GDT 6120/6520"},
    {0x111a, 0x0000, "155P-MF1 (FPGA)"},
    {0x111a, 0x0002, "155P-MF1 (ASIC)"},
    {0x111a, 0x0003, "ENI-25P ATM"},
    {0x111a, 0x0005, "SpeedStream (LANAI)"},
    {0x1127, 0x0200, "ForeRunner PCA-200 ATM"},
    {0x1127, 0x0210, "PCA-200PC"},
    {0x1127, 0x0250, "ATM"},
    {0x1127, 0x0300, "PCA-200E"},
    {0x1131, 0x7130, "SAA7130 Video Broadcast Decoder"},
    {0x1131, 0x7145, "SAA7145"},
    {0x1131, 0x7146, "SAA7146"},
    {0x1133, 0xe001, "DIVA 20PRO"},
    {0x1133, 0xe002, "DIVA 20"},
    {0x1133, 0xe003, "DIVA 20PRO_U"},
    {0x113c, 0x0000, "PCI-9060 i960 Bridge"},
    {0x113c, 0x0001, "PCI-SDK [PCI i960 Evaluation Platform]"},
    {0x113c, 0x0911, "PCI-911 [i960Jx-based Intelligent I/O Controller]"},
    {0x1142, 0x3210, "AP6410"},
    {0x1142, 0x6422, "ProVideo 6422"},
    {0x1142, 0x6424, "ProVideo 6424"},
    {0x1148, 0x4000, "FDDI Adapter"},
    {0x1148, 0x4200, "Token Ring adapter"},
    {0x1148, 0x4300, "Gigabit Ethernet"},
    {0x114f, 0x0002, "AccelePort EPC"},
    {0x114f, 0x0003, "RightSwitch SE-6"},
    {0x114f, 0x0004, "AccelePort Xem"},
    {0x1159, 0x0001, "MV-1000"},
    {0x1163, 0x0001, "Verite 1000"},
    {0x1163, 0x2000, "Verite V2000/V2100/V2200"},
    {0x1166, 0x0005, "CNB20-LE CPU to PCI Bridge"},
    {0x1166, 0x0007, "CNB20-LE CPU to PCI Bridge"},
    {0x1166, 0x0008, "CNB20HE"},
    {0x1166, 0x0200, "OSB4"},
    {0x1179, 0x0406, "Tecra Video Capture device"},
    {0x1179, 0x0601, "Toshiba CPU to PCI bridge"},
    {0x1179, 0x0603, "ToPIC95 PCI to CardBus Bridge for Notebooks"},
    {0x1180, 0x0465, "RL5c465"},
    {0x1180, 0x0466, "RL5c466"},
    {0x1180, 0x0475, "RL5c475"},
    {0x1186, 0x0100, "DC21041"},
    {0x1186, 0x1002, "Sundance Ethernet"},
    {0x1186, 0x1100, "Fast Ethernet Adapter"},
    {0x1191, 0x0001, "IDE Ctrller"},
    {0x1191, 0x0002, "ATP850UF UltraDMA33 Controller"},
    {0x1191, 0x0003, "SCSI Cache Ctrller"},
    {0x11ab, 0x0146, "GT-64010"},
    {0x11ab, 0x4801, "GT-48001"},
    {0x11ab, 0xf003, "GT-64010 Primary Image Piranha Image Generator"},
    {0x11ad, 0x0002, "LNE100TX"},
    {0x11ad, 0xc115, "LC82C115 PNIC-II"},
    {0x11bc, 0x0001, "NP-PCI"},
    {0x11c1, 0x0440, "56k WinModem"},
    {0x11c1, 0x0441, "56k WinModem"},
    {0x11c1, 0x0442, "56k WinModem"},
    {0x11c8, 0x0658, "PSB32 SCI-Adapter D31x"},
    {0x11c8, 0xd665, "PSB64 SCI-Adapter D32x"},
    {0x11c8, 0xd667, "PSB66 SCI-Adapter D33x"},
    {0x11de, 0x6057, "ZR36057PQC Video cutting chipset"},
    {0x11de, 0x6120, "ZR36120"},
    {0x11f6, 0x0112, "ENet100VG4"},
    {0x11f6, 0x0113, "FreedomLine 100/VG"},
    {0x11f6, 0x1401, "ReadyLink 2000"},
    {0x11fe, 0x0001, "RocketPort 32 port w/external I/F"},
    {0x11fe, 0x0002, "RocketPort 8 port w/external I/F"},
    {0x11fe, 0x0003, "RocketPort 16 port w/external I/F"},
    {0x120e, 0x0100, "Cyclom-Y below first megabyte"},
    {0x120e, 0x0101, "Cyclom-Y above first megabyte"},
    {0x120e, 0x0102, "Cyclom-4Y below first megabyte"},
    {0x120f, 0x0001, "Roadrunner serial HIPPI"},
    {0x121a, 0x0001, "Voodoo"},
    {0x121a, 0x0002, "Voodoo 2"},
    {0x121a, 0x0003, "Voodoo Banshee"},
    {0x1234, 0x1111, "Emulated VGA"},
    {0x1244, 0x0700, "B1 ISDN"},
    {0x1244, 0x0800, "C4 ISDN"},
    {0x1244, 0x0a00, "A1 ISDN [Fritz]"},
    {0x124d, 0x0000, "EasyConnection 8/32"},
    {0x124d, 0x0002, "EasyConnection 8/64"},
    {0x124d, 0x0003, "EasyIO"},
    {0x1255, 0x1110, "MPEG Forge"},
    {0x1255, 0x1210, "MPEG Fusion"},
    {0x1255, 0x2110, "VideoPlex"},
    {0x1259, 0x2560, "AT-2560 Fast Ethernet Adapter (i82557B)"},
    {0x125d, 0x0000, "ES336H Fax Modem (Early Model)"},
    {0x125d, 0x1968, "ES1968 Maestro 2"},
    {0x125d, 0x1969, "ES1969 Solo-1 Audiodrive"},
    {0x1260, 0x3873, "Prism 2.5 Wavelan chipset"},
    {0x1260, 0x8130, "HMP8130 NTSC/PAL Video Decoder"},
    {0x1260, 0x8131, "HMP8131 NTSC/PAL Video Decoder"},
    {0x126f, 0x0710, "SM710 LynxEM"},
    {0x126f, 0x0712, "SM712 LynxEM+"},
    {0x126f, 0x0720, "SM720 Lynx3DM"},
    {0x1274, 0x1371, "ES1371 [AudioPCI-97]"},
    {0x1274, 0x5000, "ES1370"},
    {0x1274, 0x5880, "5880 AudioPCI"},
    {0x127a, 0x1002, "HCF 56k Data/Fax Modem"},
    {0x127a, 0x1003, "HCF 56k Data/Fax Modem"},
    {0x127a, 0x1004, "HCF 56k Data/Fax/Voice Modem"},
    {0x1282, 0x9009, "Ethernet 100/10 MBit"},
    {0x1282, 0x9100, "21x4x DEC-Tulip compatible 10/100 Ethernet"},
    {0x1282, 0x9102, "21x4x DEC-Tulip compatible 10/100 Ethernet"},
    {0x1283, 0x673a, "IT8330G"},
    {0x1283, 0x8330, "IT8330G"},
    {0x1283, 0x8888, "IT8888F PCI to ISA Bridge with SMB"},
    {0x12ae, 0x0001, "AceNIC Gigabit Ethernet"},
    {0x12d2, 0x0008, "NV1"},
    {0x12d2, 0x0009, "DAC64"},
    {0x12d2, 0x0018, "Riva128"},
    {0x12eb, 0x0001, "Vortex 1"},
    {0x12eb, 0x0002, "Vortex 2"},
    {0x12eb, 0x0003, "AU8810 Vortex Digital Audio Processor"},
    {0x1317, 0x0981, "21x4x DEC-Tulip compatible 10/100 Ethernet"},
    {0x1317, 0x0985, "NC100 Network Everywhere Fast Ethernet 10/100"},
    {0x1317, 0x1985, "21x4x DEC-Tulip compatible 10/100 Ethernet"},
    {0x13f6, 0x0100, "CM8338A"},
    {0x13f6, 0x0101, "CM8338B"},
    {0x13f6, 0x0111, "CM8738"},
    {0x14e4, 0x1644, "NetXtreme BCM5700 Gigabit Ethernet"},
    {0x14e4, 0x1645, "NetXtreme BCM5701 Gigabit Ethernet"},
    {0x14e4, 0x1647, "NetXtreme BCM5703 Gigabit Ethernet"},
    {0x1af4, 0x1000, "Virtio network device"},
    {0x1af4, 0x1001, "Virtio block device"},
    {0x1af4, 0x1002, "Virtio memory balloon"},
    {0x1af4, 0x1003, "Virtio console"},
    {0x1af4, 0x1004, "Virtio SCSI"},
    {0x1af4, 0x1005, "Virtio RNG"},
    {0x1af4, 0x1009, "Virtio filesystem"},
    {0x1b36, 0x0001, "PCI-PCI bridge"},
    {0x1b36, 0x0002, "PCI 16550A adapter"},
    {0x1b36, 0x0003, "PCI Dual-port 16550A adapter"},
    {0x1b36, 0x0004, "PCI Multi-port 16550A adapter"},
    {0x3d3d, 0x0001, "GLINT 300SX"},
    {0x3d3d, 0x0002, "GLINT 500TX"},
    {0x3d3d, 0x0003, "GLINT Delta"},
    {0x5333, 0x0551, "Plato/PX (system)"},
    {0x5333, 0x5631, "ViRGE"},
    {0x5333, 0x8800, "Vision 866"},
    {0x8086, 0x0008, "Extended Express System Support Controller"},
    {0x8086, 0x0482, "82375EB"},
    {0x8086, 0x0483, "82424ZX Saturn"},
    {0x8086, 0x0484, "82378IB"},
    {0x8086, 0x0486, "82430ZX Aries"},
    {0x8086, 0x04a3, "82434LX Mercury/Neptune"},
    {0x8086, 0x0960, "i960"},
    {0x8086, 0x100e, "82540EM Gigabit"},
    {0x8086, 0x1030, "82559 InBusiness 10/100"},
    {0x8086, 0x1209, "82559ER"},
    {0x8086, 0x1221, "82092AA_0"},
    {0x8086, 0x1222, "82092AA_1"},
    {0x8086, 0x1223, "SAA7116"},
    {0x8086, 0x1225, "82452KX/GX [Orion]"},
    {0x8086, 0x1226, "82596"},
    {0x8086, 0x1227, "82865"},
    {0x8086, 0x1228, "82556"},
    {0x8086, 0x1229, "82557"},
    {0x8086, 0x122d, "437FX Triton FX"},
    {0x8086, 0x122e, "82371FB PIIX ISA"},
    {0x8086, 0x1230, "82371FB PIIX IDE"},
    {0x8086, 0x1234, "430MX - 82371MX MPIIX"},
    {0x8086, 0x1235, "430MX - 82437MX MTSC"},
    {0x8086, 0x1237, "82441FX Natoma"},
    {0x8086, 0x124b, "82380FB"},
    {0x8086, 0x1250, "430HX - 82439HX TXC"},
    {0x8086, 0x1960, "80960RP [i960 RP Microprocessor]"},
    {0x8086, 0x2410, "82801AA ISA Bridge (LPC)"},
    {0x8086, 0x2411, "82801AA IDE"},
    {0x8086, 0x2412, "82801AA USB"},
    {0x8086, 0x2413, "82801AA SMBus"},
    {0x8086, 0x2415, "82801AA AC97 Audio"},
    {0x8086, 0x2416, "82801AA AC97 Modem"},
    {0x8086, 0x2418, "82801AA PCI Bridge"},
    {0x8086, 0x2420, "82801AB ISA Bridge (LPC)"},
    {0x8086, 0x2421, "82801AB IDE"},
    {0x8086, 0x2422, "82801AB USB"},
    {0x8086, 0x2423, "82801AB SMBus"},
    {0x8086, 0x2425, "82801AB AC97 Audio"},
    {0x8086, 0x2426, "82801AB AC97 Modem"},
    {0x8086, 0x2428, "82801AB PCI Bridge"},
    {0x8086, 0x5200, "EtherExpress PRO/100"},
    {0x8086, 0x5201, "EtherExpress PRO/100"},
    {0x8086, 0x7000, "82371SB PIIX3 ISA"},
    {0x8086, 0x7010, "82371SB PIIX3 IDE"},
    {0x8086, 0x7020, "82371SB PIIX3 USB"},
    {0x8086, 0x7030, "430VX - 82437VX TVX"},
    {0x8086, 0x7100, "430TX - 82439TX MTXC"},
    {0x8086, 0x7110, "82371AB PIIX4 ISA"},
    {0x8086, 0x7111, "82371AB PIIX4 IDE"},
    {0x8086, 0x7112, "82371AB PIIX4 USB"},
    {0x8086, 0x7113, "82371AB PIIX4 ACPI"},
    {0x8086, 0x7120, "82810 GMCH"},
    {0x8086, 0x7121, "82810 CGC"},
    {0x8086, 0x7122, "82810-DC100 GMCH"},
    {0x8086, 0x7123, "82810-DC100 CGC"},
    {0x8086, 0x7124, "82810E GMCH"},
    {0x8086, 0x7125, "82810E CGC"},
    {0x8086, 0x7180, "440LX/EX - 82443LX/EX Host bridge"},
    {0x8086, 0x7181, "440LX/EX - 82443LX/EX AGP bridge"},
    {0x8086, 0x7190, "440BX/ZX - 82443BX/ZX Host bridge"},
    {0x8086, 0x7191, "440BX/ZX - 82443BX/ZX AGP bridge"},
    {0x8086, 0x7192, "440BX/ZX - 82443BX/ZX Host bridge (AGP disabled)"},
    {0x8086, 0x7194, "82440MX Host Bridge"},
    {0x8086, 0x7195, "82440MX AC97 Audio Controller"},
    {0x8086, 0x7198, "82440MX PCI to ISA Bridge"},
    {0x8086, 0x7199, "82440MX EIDE Controller"},
    {0x8086, 0x719a, "82440MX USB Universal Host Controller"},
    {0x8086, 0x719b, "82440MX Power Management Controller"},
    {0x8086, 0x71a0, "440GX - 82443GX Host bridge"},
    {0x8086, 0x71a1, "440GX - 82443GX AGP bridge"},
    {0x8086, 0x71a2, "440GX - 82443GX Host bridge (AGP disabled)"},
    {0x8086, 0x7600, "82372FB PCI to ISA Bridge"},
    {0x8086, 0x7601, "82372FB PIIX4 IDE"},
    {0x8086, 0x7602, "82372FB [PCI-to-USB UHCI]"},
    {0x8086, 0x7603, "82372FB System Management Bus Controller"},
    {0x8086, 0x7800, "i740"},
    {0x8086, 0x84c4, "450KX/GX [Orion] - 82454KX/GX PCI bridge"},
    {0x8086, 0x84c5, "450KX/GX [Orion] - 82453KX/GX Memory controller"},
    {0x8086, 0x84ca, "450NX - 82451NX Memory & I/O Controller"},
    {0x8086, 0x84cb, "450NX - 82454NX PCI Expander Bridge"},
    {0x8e0e, 0x0291, "IntelliServer"},
    {0x8e0e, 0x0292, "IntelliPort II"},
    {0x9004, 0x1078, "AIC-7810"},
    {0x9004, 0x5075, "AIC-755x"},
    {0x9004, 0x5078, "AIC-7850"},
    {0x9005, 0x0010, "AHA-2940U2/W"},
    {0x9005, 0x0011, "2930U2"},
    {0x9005, 0x0013, "78902"},
    {0xe159, 0x0001, "Model 300 128k"},
    {0xe159, 0x0002, "Tiger100APC ISDN chipset"},
    {0xedd8, 0xa091, "1000PV [Stingray]"},
    {0xedd8, 0xa099, "2000PV [Stingray]"},
    {0xedd8, 0xa0a1, "2000MT"},
};
const int dev_info_rows = int(sizeof(dev_info) / sizeof(dev_info[0]));

const pci_dev_info* pci_lookup_dev(unsigned int vendor, unsigned int dev)
{
    int min = 0, max = dev_info_rows - 1;
    while (min <= max) {
        int i = (min + max) >> 1;
        const pci_dev_info& d = dev_info[i];
        if (d.vendor == vendor && d.device == dev)
            return &d;
        if (d.vendor < vendor || (d.vendor == vendor && d.device < dev))
            min = i + 1;
        else
            max = i - 1;
    }
    return nullptr;
}

const char* pci_strdev(unsigned int vendor, unsigned int device)
{
    const pci_dev_info* info = pci_lookup_dev(vendor, device);
    return info ? info->name : "Unknown device";
}

const char* pci_strvendor(unsigned int vendor)
{
    switch (vendor) {
    case 0x0e11: return "Compaq";
    case 0x1000: return "NCR";
    case 0x1002: return "ATI";
    case 0x1003: return "ULSI";
    case 0x1004: return "VLSI";
    case 0x1005: return "Avance Logic";
    case 0x100b: return "National Semiconductor";
    case 0x100c: return "Tseng Labs";
    case 0x100e: return "Weitek";
    case 0x1011: return "DEC";
    case 0x1013: return "Cirrus Logic";
    case 0x1014: return "IBM";
    case 0x101c: return "Western Digital";
    case 0x1022: return "AMD";
    case 0x1023: return "Trident";
    case 0x1025: return "Acer";
    case 0x1028: return "Dell";
    case 0x102b: return "Matrox";
    case 0x102c: return "Chips & Technologies";
    case 0x102f: return "Toshiba";
    case 0x1031: return "Miro";
    case 0x1033: return "NEC";
    case 0x1036: return "Future Domain";
    case 0x1039: return "Silicon Integrated Systems";
    case 0x103c: return "Hewlett-Packard";
    case 0x1042: return "PC Technology";
    case 0x1044: return "DPT";
    case 0x1045: return "OPTi";
    case 0x1048: return "Elsa";
    case 0x104a: return "SGS Thomson";
    case 0x104b: return "BusLogic";
    case 0x104c: return "Texas Instruments";
    case 0x104d: return "Sony";
    case 0x104e: return "Oak Technology";
    case 0x1050: return "Winbond";
    case 0x1054: return "Hitachi";
    case 0x1055: return "EFAR";
    case 0x1057: return "Motorola";
    case 0x105a: return "Promise Technology";
    case 0x105d: return "Number Nine";
    case 0x1060: return "UMC";
    case 0x1069: return "Mylex";
    case 0x106b: return "Apple";
    case 0x1073: return "Yamaha";
    case 0x1074: return "NexGen";
    case 0x1077: return "QLogic";
    case 0x1078: return "Cyrix";
    case 0x107d: return "Leadtek";
    case 0x1080: return "Contaq";
    case 0x108d: return "Olicom";
    case 0x108e: return "Sun Microsystems";
    case 0x1092: return "Diamond Multimedia";
    case 0x1093: return "National Instruments";
    case 0x1095: return "CMD";
    case 0x1098: return "Vision";
    case 0x109e: return "Brooktree";
    case 0x10a8: return "Sierra";
    case 0x10a9: return "Silicon Graphics";
    case 0x10aa: return "ACC Microelectronics";
    case 0x10ad: return "Symphony";
    case 0x10b5: return "PLX";
    case 0x10b6: return "Madge Networks";
    case 0x10b7: return "3Com";
    case 0x10b8: return "SMC";
    case 0x10b9: return "Acer Labs";
    case 0x10c8: return "Neomagic";
    case 0x10cd: return "AdvanSys";
    case 0x10d9: return "Macronix";
    case 0x10dd: return "Evans & Sutherland";
    case 0x10de: return "NVidia";
    case 0x10e0: return "IMS";
    case 0x10e1: return "Tekram";
    case 0x10e3: return "Tundra";
    case 0x10e8: return "AMCC";
    case 0x10ec: return "Realtek";
    case 0x10fa: return "Truevision";
    case 0x1101: return "Initio";
    case 0x1102: return "Creative Labs";
    case 0x1103: return "Triones";
    case 0x1105: return "Sigma Designs";
    case 0x1106: return "VIA Technologies";
    case 0x110a: return "Siemens Nixdorf";
    case 0x1113: return "Accton";
    case 0x1119: return "ICP Vortex";
    case 0x111a: return "Efficient Networks";
    case 0x1127: return "Fore Systems";
    case 0x1131: return "Philips";
    case 0x1133: return "Eicon";
    case 0x113c: return "Cyclone";
    case 0x1142: return "Alliance";
    case 0x1148: return "SysKonnect";
    case 0x114f: return "Digi";
    case 0x1159: return "Mutech";
    case 0x1163: return "Rendition";
    case 0x1166: return "ServerWorks";
    case 0x1179: return "Toshiba";
    case 0x1180: return "Ricoh";
    case 0x1186: return "D-Link";
    case 0x1191: return "Artop Electronics";
    case 0x11ab: return "Galileo Technology";
    case 0x11ad: return "Lite-On";
    case 0x11bc: return "Network Peripherals";
    case 0x11c1: return "Lucent";
    case 0x11c8: return "Dolphin";
    case 0x11de: return "Zoran";
    case 0x11f6: return "Compex";
    case 0x11fe: return "Comtrol";
    case 0x120e: return "Cyclades";
    case 0x120f: return "Essential Communications";
    case 0x121a: return "3Dfx";
    case 0x1234: return "Technical";
    case 0x1244: return "AVM";
    case 0x124d: return "Stallion";
    case 0x1255: return "Optibase";
    case 0x1259: return "Allied Telesyn";
    case 0x125d: return "ESS Technology";
    case 0x1260: return "Harris Semiconductor";
    case 0x126f: return "Silicon Motion";
    case 0x1274: return "Ensoniq";
    case 0x127a: return "Rockwell";
    case 0x1282: return "Davicom";
    case 0x1283: return "Integrated Technology Express";
    case 0x12ae: return "Alteon";
    case 0x12d2: return "NVidia/SGS Thomson";
    case 0x12eb: return "Aureal";
    case 0x1317: return "ADMtek";
    case 0x13f6: return "C-Media";
    case 0x14e4: return "Broadcom";
    case 0x1af4: return "Red Hat";
    case 0x1b36: return "Red Hat";
    case 0x3d3d: return "3Dlabs";
    case 0x5333: return "S3";
    case 0x8086: return "Intel";
    case 0x8e0e: return "Computone";
    case 0x9004: return "Adaptec";
    case 0x9005: return "Adaptec";
    case 0xe159: return "Tiger Jet";
    case 0xedd8: return "ARK Logic";
    default: return "Unknown vendor";
    }
}

const char* pci_strclass(unsigned int class_code)
{
    switch (class_code >> 8) {
    case 0x0000: return "Non-VGA device";
    case 0x0001: return "VGA compatible device";
    case 0x0100: return "SCSI storage controller";
    case 0x0101: return "IDE interface";
    case 0x0102: return "Floppy disk controller";
    case 0x0103: return "IPI storage controller";
    case 0x0104: return "RAID storage controller";
    case 0x0180: return "Unknown mass storage controller";
    case 0x0200: return "Ethernet controller";
    case 0x0201: return "Token ring network controller";
    case 0x0202: return "FDDI network controller";
    case 0x0203: return "ATM network controller";
    case 0x0280: return "Network controller";
    case 0x0300: return "VGA compatible controller";
    case 0x0301: return "XGA compatible controller";
    case 0x0380: return "Display controller";
    case 0x0400: return "Multimedia video controller";
    case 0x0401: return "Multimedia audio controller";
    case 0x0480: return "Multimedia controller";
    case 0x0500: return "RAM memory";
    case 0x0501: return "FLASH memory";
    case 0x0580: return "Memory";
    case 0x0600: return "Host bridge";
    case 0x0601: return "ISA bridge";
    case 0x0602: return "EISA bridge";
    case 0x0603: return "MicroChannel bridge";
    case 0x0604: return "PCI bridge";
    case 0x0605: return "PCMCIA bridge";
    case 0x0606: return "NuBus bridge";
    case 0x0607: return "CardBus bridge";
    case 0x0680: return "Bridge";
    case 0x0700: return "Serial controller";
    case 0x0701: return "Parallel controller";
    case 0x0780: return "Communication controller";
    case 0x0800: return "PIC";
    case 0x0801: return "DMA controller";
    case 0x0802: return "Timer";
    case 0x0803: return "RTC";
    case 0x0880: return "System peripheral";
    case 0x0900: return "Keyboard controller";
    case 0x0901: return "Digitizer Pen";
    case 0x0902: return "Mouse controller";
    case 0x0980: return "Input device controller";
    case 0x0a00: return "Generic Docking Station";
    case 0x0a01: return "Docking Station";
    case 0x0b00: return "386";
    case 0x0b01: return "486";
    case 0x0b02: return "Pentium";
    case 0x0b10: return "Alpha";
    case 0x0b20: return "Power PC";
    case 0x0b40: return "Co-processor";
    case 0x0c00: return "FireWire (IEEE 1394)";
    case 0x0c01: return "ACCESS Bus";
    case 0x0c02: return "SSA";
    case 0x0c03: return "USB Controller";
    case 0x0c04: return "Fiber Channel";
    case 0x0c05: return "SM Bus";
    case 0xff00: return "Hot Swap Controller";
    default: return "Unknown class";
    }
}
