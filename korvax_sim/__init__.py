"""A software stand-in for the input-emulation box (standard library only)."""
