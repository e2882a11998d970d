"""Wave-function descriptors of the DFT layer (stand-ins)."""
