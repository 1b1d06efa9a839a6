#!/usr/bin/env python3
"""Worlds for bench/program_cost.sh that grow one thing at a time from the highway world.

    bench/cost_worlds.py OUT_DIR

writes road10.json and road100.json (a straight route of 10 or 100 road items of 100 m), cars10.json and
cars200.json (10 or 200 cars on a road that runs beside the route 60 m off it, never near the truck's
path), and objects2.json, objects20.json and objects200.json (the same guard rail cut into that many
objects). Everything else is the highway world's: two lanes, a truck with a trailer, a 90 sign.
"""
import json
import os
import sys


def world(name, items=10, item_m=100.0, cars=0, rail_pieces=2):
    route_m = items * item_m
    w = {
        "schema": 1,
        "name": name,
        "game": "eut2",
        "roads": [{"id": "motorway", "lanes": 2, "start": {"x": 0, "z": 0, "heading_deg": 0},
                   "pieces": [{"straight": item_m} for _ in range(items)]}],
        "route": ["motorway"],
        "traffic": [],
        "obstacles": [{"kind": "terrain", "x": 0, "y": -0.5, "z": -route_m / 2, "size": [40, 1, route_m]}],
        "signs": [{"on": "motorway", "lane": 1, "along": 50, "limit_kmh": 90}],
        "truck": {"place": {"on": "motorway", "lane": 1, "along": 30}, "wheelbase": 4.0, "trailer_length": 8.5},
    }
    rail_m = min(route_m, 600.0)
    piece = rail_m / rail_pieces
    for i in range(rail_pieces):
        w["obstacles"].append({"kind": "guard_rail", "x": 4.6, "z": -(i + 0.5) * piece, "size": [0.3, 0.8, piece]})
    if cars:
        # The side road is long enough for every car 25 m apart, all driving its way.
        side_m = max(route_m, cars * 25.0 + 200.0)
        w["roads"].append({"id": "side_road", "lanes": 2, "start": {"x": 60, "z": 0, "heading_deg": 0},
                           "pieces": [{"straight": side_m}]})
        for i in range(cars):
            w["traffic"].append({"id": f"car{i}", "place": {"on": "side_road", "lane": i % 2, "along": 20 + 25 * (i // 2) * 2},
                                 "profile": [{"time": 0, "speed_kmh": 60}]})
    return w


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    worlds = {
        "road10": world("road10", items=10),
        "road100": world("road100", items=100),
        "cars10": world("cars10", items=30, cars=10),
        "cars200": world("cars200", items=30, cars=200),
        "objects2": world("objects2", items=10, rail_pieces=2),
        "objects20": world("objects20", items=10, rail_pieces=20),
        "objects200": world("objects200", items=10, rail_pieces=200),
    }
    for name, w in worlds.items():
        with open(os.path.join(out, name + ".json"), "w") as f:
            json.dump(w, f, indent=1)


if __name__ == "__main__":
    main()
