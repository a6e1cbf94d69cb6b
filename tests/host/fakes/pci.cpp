// The ISA DMA flag the PCI quirks own, for tests of processor code that
// sets it without the PCI list in the test.
int isa_dma_bridge_buggy;
