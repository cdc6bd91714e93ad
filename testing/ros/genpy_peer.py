#!/usr/bin/python3
"""Debian's generated ROS message modules as an independent peer of the
agent's wire and JSON forms.

  genpy_peer.py write DIR   writes, for each case N, DIR/N.bin (the message
                            serialized by genpy), DIR/N.json (its values as
                            JSON in the agent's form) and one line "N TYPE"
                            of DIR/cases.txt
  genpy_peer.py check DIR   reads each DIR/N.ours (written by the agent from
                            N.json) back with genpy and compares it with the
                            message of case N; prints one line per mismatch
                            and exits 1 when there is any

Run with Debian's /usr/bin/python3, which sees the python3-*-msgs modules.
"""

import base64
import json
import os
import sys

import genpy
from diagnostic_msgs.msg import DiagnosticArray, DiagnosticStatus, KeyValue
from geometry_msgs.msg import Point, Pose, PoseWithCovariance, Quaternion, Twist, TwistWithCovariance, Vector3
from nav_msgs.msg import Odometry
from sensor_msgs.msg import Image, JointState, PointCloud2, PointField
from std_msgs.msg import Header


def header(seq, secs, nsecs, frame):
    return Header(seq=seq, stamp=genpy.Time(secs, nsecs), frame_id=frame)


def cases():
    yield Twist(linear=Vector3(1.5, -2.0, 3e10), angular=Vector3(0.0, -0.0, 1e-300))
    yield Twist(linear=Vector3(float(2**53), 1e-5, 123456.0), angular=Vector3(-1e308, 0.1, 1 / 3))
    yield Odometry(
        header=header(7, 1700000000, 999999999, "odom"),
        child_frame_id="base_link",
        pose=PoseWithCovariance(
            pose=Pose(position=Point(1.0, 2.0, 3.0), orientation=Quaternion(0.0, 0.0, 0.7071067811865476, 0.7071067811865476)),
            covariance=[i * 0.25 - 4 for i in range(36)]),
        twist=TwistWithCovariance(twist=Twist(linear=Vector3(0.5, 0, 0), angular=Vector3(0, 0, -0.25)),
                                  covariance=[0.0] * 35 + [1e-9]))
    yield JointState(header=header(0, 0, 0, ""), name=["joint_%d" % i for i in range(50)],
                     position=[i / 8 for i in range(50)], velocity=[-i * 1.5 for i in range(50)], effort=[])
    yield JointState(header=header(4294967295, 4294967295, 1, "é<&>\"\\\n"), name=["", "a b"], position=[1.0, 2.0],
                     velocity=[], effort=[3.0])
    yield Image(header=header(3, 12, 34, "camera"), height=2, width=3, encoding="rgb8", is_bigendian=0, step=9,
                data=bytes(range(18)))
    yield Image(header=header(0, 0, 0, "empty"), height=0, width=0, encoding="mono8", is_bigendian=1, step=0,
                data=b"")
    fields = [PointField(name=n, offset=4 * i, datatype=PointField.FLOAT32, count=1) for i, n in enumerate("xyz")]
    fields.append(PointField(name="rgb", offset=16, datatype=PointField.UINT32, count=1))
    yield PointCloud2(header=header(9, 5, 6, "lidar"), height=1, width=4, fields=fields, is_bigendian=False,
                      point_step=20, row_step=80, data=bytes((i * 37) % 256 for i in range(80)), is_dense=True)
    yield DiagnosticArray(header=header(1, 2, 3, "diag"), status=[
        DiagnosticStatus(level=DiagnosticStatus.WARN, name="battery", message="low", hardware_id="bms0",
                         values=[KeyValue("voltage", "11.1"), KeyValue("cells", "3")]),
        DiagnosticStatus(level=DiagnosticStatus.OK, name="", message="", hardware_id="", values=[]),
    ])
    yield DiagnosticArray(header=header(0, 0, 0, ""), status=[])


def normal(message):
    """The message as genpy reads it back from its own bytes (tuples and
    bytes where genpy deserializes them)."""
    body = serialized(message)
    again = type(message)()
    again.deserialize(body)
    return again


def serialized(message):
    import io
    buf = io.BytesIO()
    message.serialize(buf)
    return buf.getvalue()


def to_json(value, slot_type):
    if isinstance(value, genpy.Message):
        return {name: to_json(getattr(value, name), t) for name, t in zip(value.__slots__, value._slot_types)}
    if isinstance(value, (genpy.Time, genpy.Duration)):
        return {"secs": value.secs, "nsecs": value.nsecs}
    if isinstance(value, bytes):
        return base64.b64encode(value).decode()
    if isinstance(value, (list, tuple)):
        element = slot_type[:slot_type.index("[")]
        return [to_json(v, element) for v in value]
    return value


def write(directory):
    with open(os.path.join(directory, "cases.txt"), "w") as index:
        for n, message in enumerate(cases()):
            message = normal(message)
            with open(os.path.join(directory, "%d.bin" % n), "wb") as f:
                f.write(serialized(message))
            with open(os.path.join(directory, "%d.json" % n), "w") as f:
                json.dump(to_json(message, ""), f)
            index.write("%d %s\n" % (n, message._type))


def check(directory):
    bad = 0
    for n, message in enumerate(cases()):
        message = normal(message)
        with open(os.path.join(directory, "%d.ours" % n), "rb") as f:
            body = f.read()
        back = type(message)()
        try:
            back.deserialize(body)
        except genpy.DeserializationError as e:
            print("case %d (%s): %s" % (n, message._type, e))
            bad += 1
            continue
        if back != message or serialized(back) != body:
            print("case %d (%s): read back %r, wrote %r" % (n, message._type, back, message))
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        sys.exit(check(sys.argv[2]))
