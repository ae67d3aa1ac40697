def main(argv=None):
    raise SystemExit("korvax-sim: not built yet")
