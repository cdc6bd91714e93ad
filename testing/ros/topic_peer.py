#!/usr/bin/python3
"""rospy talker and listener: independent TCPROS peers of the agent's node.

  topic_peer.py talk NAME RATE TOPIC:TYPE...
      publishes on each topic at RATE per second (0: as fast as it goes);
      std_msgs/String carries a count ("1", "2", ...), every other type the
      sample below, the same each time; TOPIC:sensor_msgs/PointCloud2:WxH
      publishes a cloud of W by H points (its sample is not printed)
  topic_peer.py listen NAME TOPIC:TYPE...
      subscribes to each topic and prints "got TOPIC JSON" for each message

Both first print "sample TOPIC JSON" for each topic (the value every
non-String message carries, in the agent's JSON form) and then "ready" once
registered. TYPE is one of std_msgs/String, std_msgs/Int32,
geometry_msgs/Twist and sensor_msgs/PointCloud2. SIGTERM ends either.

Run with Debian's /usr/bin/python3, which sees rospy and the python3-*-msgs
modules; the ROS environment comes from the caller.
"""

import json
import os
import signal
import sys
import time

import genpy
import rospy
from geometry_msgs.msg import Twist, Vector3
from sensor_msgs.msg import PointCloud2, PointField
from std_msgs.msg import Header, Int32, String

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genpy_peer import to_json  # noqa: E402

TYPES = {
    "std_msgs/String": String,
    "std_msgs/Int32": Int32,
    "geometry_msgs/Twist": Twist,
    "sensor_msgs/PointCloud2": PointCloud2,
}


def sample(name, size=(16, 3)):
    if name == "geometry_msgs/Twist":
        return Twist(linear=Vector3(1.5, -2.0, 3e10), angular=Vector3(0.0, -0.25, 1e-300))
    if name == "sensor_msgs/PointCloud2":
        fields = [PointField(name=n, offset=4 * i, datatype=PointField.FLOAT32, count=1) for i, n in enumerate("xyz")]
        fields.append(PointField(name="rgb", offset=12, datatype=PointField.UINT32, count=1))
        width, height = size
        return PointCloud2(header=Header(seq=0, stamp=genpy.Time(1700000000, 5), frame_id="lidar"),
                           height=height, width=width, fields=fields, is_bigendian=False, point_step=16,
                           row_step=16 * width, data=bytes((i * 37) % 256 for i in range(16 * width * height)),
                           is_dense=True)
    if name == "std_msgs/Int32":
        return Int32(data=-7)
    return String(data="0")


def normal(message):
    # The message as it reads back from its own bytes (bytes for uint8[]).
    import io
    buf = io.BytesIO()
    message.serialize(buf)
    again = type(message)()
    again.deserialize(buf.getvalue())
    return again


def say(*words):
    sys.stdout.write(" ".join(words) + "\n")
    sys.stdout.flush()


SIZES = {}  # topic: (width, height) of its cloud


def topics(args):
    out = []
    for arg in args:
        topic, name = arg.split(":", 1)
        if name.count(":") == 1:
            name, size = name.split(":")
            SIZES[topic] = tuple(int(n) for n in size.split("x"))
        out.append((topic, name))
        if topic not in SIZES:
            say("sample", topic, json.dumps(to_json(normal(sample(name)), ""), separators=(",", ":")))
    return out


# Set by SIGTERM; the main thread then shuts rospy down itself (shutting it
# down inside the handler can meet a lock the interrupted publish holds).
stopping = False


def talk(node, rate, args):
    pubs = [(rospy.Publisher(topic, TYPES[name], queue_size=10), name, topic) for topic, name in topics(args)]
    clouds = {topic: sample(name, SIZES[topic]) for _, name, topic in pubs if topic in SIZES}
    say("ready")
    count = 0
    sleeper = rospy.Rate(rate) if rate > 0 else None
    while not stopping and not rospy.is_shutdown():
        count += 1
        for pub, name, topic in pubs:
            if topic in clouds:
                pub.publish(clouds[topic])
            else:
                pub.publish(String(data=str(count)) if name == "std_msgs/String" else sample(name))
        if sleeper is not None:
            sleeper.sleep()


def listen(node, args):
    def got(topic):
        def callback(message):
            say("got", topic, json.dumps(to_json(message, ""), separators=(",", ":")))
        return callback

    for topic, name in topics(args):
        rospy.Subscriber(topic, TYPES[name], got(topic))
    say("ready")
    while not stopping and not rospy.is_shutdown():
        time.sleep(0.05)


def main():
    mode, node = sys.argv[1], sys.argv[2]
    rospy.init_node(node, anonymous=False, disable_signals=True)

    def stop(*_):
        global stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)
    if mode == "talk":
        talk(node, float(sys.argv[3]), sys.argv[4:])
    else:
        listen(node, sys.argv[3:])
    rospy.signal_shutdown("terminated")


if __name__ == "__main__":
    main()
