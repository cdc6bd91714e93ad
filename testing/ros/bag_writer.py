#!/usr/bin/python3
"""Debian's rosbag as an independent writer of the bags the agent replays.

  bag_writer.py DIR   writes DIR/plain.bag, DIR/bz2.bag and DIR/lz4.bag
                      (the same messages, uncompressed and in bz2 and lz4
                      chunks), DIR/empty.bag (no message) and DIR/paced.bag
                      (one topic at 0 s, 1 s and 10 s of log time); then
                      reads every bag back with rosbag and writes, for each,
                      DIR/<name>.jsonl: one line per message in read order,
                      {"topic":..., "type":..., "time_ns":..., "json":...},
                      where "json" is the message in the agent's JSON form
                      (uint8 arrays base64, byte and char arrays numbers,
                      floats at their width, NaN and the infinities as
                      strings, time and duration as "<sec>.<nsec 9 digits>"
                      numbers)
  bag_writer.py DIR large MIB
                      writes only DIR/large.bag: one lz4 chunk of MIB
                      std_msgs/UInt8MultiArray messages on "/noise", each
                      of 1 MiB of random bytes, which do not compress

Run with Debian's /usr/bin/python3, which sees python3-rosbag and the
python3-*-msgs modules.
"""

import base64
import json
import math
import os
import struct
import sys

import genpy
import genpy.dynamic
import rosbag
from geometry_msgs.msg import Twist, Vector3
from sensor_msgs.msg import PointCloud2, PointField
from std_msgs.msg import Header

MIXED = """time stamp
duration span
uint8[] u8s
byte[] bytes
char[] chars
uint8[3] fixed
string text
float32 f32
float64 f64
float64 nan_value
int8 small
char letter
Inner[] inners
================================================================================
MSG: tarvo_test/Inner
float32 inf_value
int64 big
"""


def float32_text(x):
    for digits in range(1, 18):
        text = "%.*g" % (digits, x)
        if struct.unpack("<f", struct.pack("<f", float(text)))[0] == x:
            return text
    return repr(x)


def write_value(value, slot_type, out):
    base = slot_type.split("[")[0]
    is_array = "[" in slot_type
    if is_array:
        if base == "uint8":
            data = value if isinstance(value, (bytes, bytearray)) else bytes(value)
            out.append(json.dumps(base64.b64encode(data).decode()))
            return
        if base in ("byte", "char") and isinstance(value, (bytes, bytearray)):
            value = list(value)
        out.append("[")
        for i, v in enumerate(value):
            if i:
                out.append(",")
            write_value(v, base, out)
        out.append("]")
        return
    if base in ("time", "duration"):
        out.append("%d.%09d" % (value.secs, value.nsecs))
    elif base in ("float32", "float64"):
        if math.isnan(value):
            out.append('"NaN"')
        elif math.isinf(value):
            out.append('"Infinity"' if value > 0 else '"-Infinity"')
        else:
            out.append(float32_text(value) if base == "float32" else repr(float(value)))
    elif base == "bool":
        out.append("true" if value else "false")
    elif base in ("byte", "char") and isinstance(value, (bytes, str)):
        out.append(str(ord(value)))
    elif base in ("byte",):
        out.append(str(value & 0xff))
    elif base == "string":
        out.append(json.dumps(value if isinstance(value, str) else value.decode("utf-8", "replace")))
    elif hasattr(value, "__slots__"):
        write_message(value, out)
    else:
        out.append(str(int(value)))


def write_message(msg, out):
    out.append("{")
    for i, (name, slot_type) in enumerate(zip(msg.__slots__, msg._slot_types)):
        if i:
            out.append(",")
        out.append(json.dumps(name) + ":")
        write_value(getattr(msg, name), slot_type, out)
    out.append("}")


def messages():
    classes = genpy.dynamic.generate_dynamic("tarvo_test/Mixed", MIXED)
    Mixed, Inner = classes["tarvo_test/Mixed"], classes["tarvo_test/Inner"]
    nan = float("nan")
    fields = [PointField(name=n, offset=4 * i, datatype=PointField.FLOAT32, count=1) for i, n in enumerate("xyz")]
    points = struct.pack("<9f", 1.0, 2.0, 3.0, nan, nan, nan, -0.5, 0.25, 1e-7)
    cloud = PointCloud2(header=Header(seq=3, stamp=genpy.Time(1700000000, 7), frame_id="lidar"), height=1, width=3,
                        fields=fields, is_bigendian=False, point_step=12, row_step=36, data=points, is_dense=False)
    mixed = Mixed(stamp=genpy.Time(5, 7), span=genpy.Duration(1, 500000000), u8s=bytes([0, 1, 254, 255]),
                  bytes=[0, 127, -56, -1], chars=bytes([65, 0, 255]), fixed=bytes([9, 8, 7]),
                  text='quote " back \\ tab \t bell \x07 caf\u00e9', f32=0.1, f64=1e-300, nan_value=nan, small=-128,
                  letter=200, inners=[Inner(inf_value=float("inf"), big=-2**63), Inner(inf_value=float("-inf"), big=42)])
    twist = Twist(linear=Vector3(1.5, -2.0, 3e10), angular=Vector3(0.0, -0.0, 0.1))
    return [("/cmd_vel", twist), ("/points", cloud), ("mixed", mixed), ("/cmd_vel", Twist(linear=Vector3(7, 8, 9)))]


def write_bag(path, compression, items):
    with rosbag.Bag(path, "w", compression=compression) as bag:
        for topic, msg, t in items:
            bag.write(topic, msg, t)


def dump(path, out_path):
    with rosbag.Bag(path) as bag, open(out_path, "w") as out:
        for topic, msg, t in bag.read_messages():
            parts = []
            write_message(msg, parts)
            out.write(json.dumps({"topic": topic, "type": msg._type, "time_ns": t.to_nsec(),
                                  "json": "".join(parts)}) + "\n")


def write_large(root, mib):
    from std_msgs.msg import UInt8MultiArray
    with rosbag.Bag(os.path.join(root, "large.bag"), "w", compression="lz4", chunk_threshold=(mib + 1) << 20) as bag:
        for i in range(mib):
            bag.write("/noise", UInt8MultiArray(data=os.urandom(1 << 20)), genpy.Time(1000 + i, 0))


def main():
    root = sys.argv[1]
    if len(sys.argv) == 4 and sys.argv[2] == "large":
        write_large(root, int(sys.argv[3]))
        return
    items = []
    # Written out of log-time order: the reader gives them back sorted.
    for i, (topic, msg) in enumerate(messages()):
        items.append((topic, msg, genpy.Time(1000 + (3 - i), 100 * i)))
    for name, compression in (("plain", "none"), ("bz2", "bz2"), ("lz4", "lz4")):
        write_bag(os.path.join(root, name + ".bag"), compression, items)
    write_bag(os.path.join(root, "empty.bag"), "none", [])
    paced = [("/tick", Vector3(i, 0, 0), genpy.Time(2000 + s, 0)) for i, s in enumerate((0, 1, 10))]
    write_bag(os.path.join(root, "paced.bag"), "none", paced)
    for name in ("plain", "bz2", "lz4", "empty", "paced"):
        dump(os.path.join(root, name + ".bag"), os.path.join(root, name + ".jsonl"))


if __name__ == "__main__":
    main()
