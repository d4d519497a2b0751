-- Atlas Compass: draws the cardinal points around the minimap.
AtlasCompass = { points = { "N", "E", "S", "W" } }
