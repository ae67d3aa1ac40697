"""pytest fixtures that start a simulated box (filled in with the box)."""
