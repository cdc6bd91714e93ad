#!/usr/bin/python3
"""A move_base_msgs/MoveBase action server on Debian's actionlib for the
action tests. The goal's target_pose.header.frame_id picks what it does:

  succeed      succeeds at once with the text "done"
  abort        aborts
  preempt      sends feedback every 100 ms until it is preempted
  silent       stays silent for 5 s, then succeeds
  feedback     feedback every 500 ms, four times (x = 1..4), then succeeds
  hold         stays silent until preempted
  odd          sends a result whose status (42) no state of the protocol
               has, then stays silent until preempted

Arguments: the action name (default "move_base"), and "quiet" to print no
goal lines (for long runs that nobody reads) or "mute" to publish only the
action's status, feedback and result topics, taking no goals (an action
listed in the graph with no server behind it). Prints "ready" once the
server is up, each goal it executes as "goal <frame> <goal id>" and each
cancel it received as "preempted <goal id>".
"""
import sys
import time

import actionlib
import rospy
from actionlib_msgs.msg import GoalStatusArray
from move_base_msgs.msg import (MoveBaseAction, MoveBaseActionFeedback, MoveBaseActionResult, MoveBaseFeedback,
                                MoveBaseResult)


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "move_base"
    quiet = len(sys.argv) > 2 and sys.argv[2] == "quiet"
    rospy.init_node("action_peer", anonymous=True, disable_signals=True)
    if len(sys.argv) > 2 and sys.argv[2] == "mute":
        publishers = [rospy.Publisher(name + "/status", GoalStatusArray, queue_size=1),
                      rospy.Publisher(name + "/feedback", MoveBaseActionFeedback, queue_size=1),
                      rospy.Publisher(name + "/result", MoveBaseActionResult, queue_size=1)]
        print("ready", flush=True)
        rospy.spin()
        return
    server = None

    def wait_preempt(limit, feedback_every=None):
        start = time.monotonic()
        n = 0
        while time.monotonic() - start < limit:
            if server.is_preempt_requested():
                print("preempted", server.current_goal.get_goal_id().id, flush=True)
                server.set_preempted()
                return True
            if feedback_every is not None:
                n += 1
                fb = MoveBaseFeedback()
                fb.base_position.pose.position.x = float(n)
                server.publish_feedback(fb)
                time.sleep(feedback_every)
            else:
                time.sleep(0.02)
        return False

    def execute(goal):
        mode = goal.target_pose.header.frame_id
        if not quiet:
            print("goal", mode, server.current_goal.get_goal_id().id, flush=True)
        result = MoveBaseResult()
        if mode == "abort":
            server.set_aborted(result, "aborted by request")
        elif mode == "preempt":
            if not wait_preempt(60, 0.1):
                server.set_aborted(result)
        elif mode == "hold":
            if not wait_preempt(60):
                server.set_aborted(result)
        elif mode == "odd":
            odd = MoveBaseActionResult()
            odd.header.stamp = rospy.Time.now()
            odd.status.goal_id = server.current_goal.get_goal_id()
            odd.status.status = 42
            for _ in range(10):
                odd_result.publish(odd)
                if wait_preempt(0.2):
                    return
            if not wait_preempt(60):
                server.set_aborted(result)
        elif mode == "silent":
            if not wait_preempt(5):
                server.set_succeeded(result)
        elif mode == "feedback":
            for x in range(1, 5):
                time.sleep(0.5)
                fb = MoveBaseFeedback()
                fb.base_position.header.frame_id = "fb"
                fb.base_position.pose.position.x = float(x)
                server.publish_feedback(fb)
            server.set_succeeded(result)
        else:
            server.set_succeeded(result, "done")

    odd_result = rospy.Publisher(name + "/result", MoveBaseActionResult, queue_size=10)
    server = actionlib.SimpleActionServer(name, MoveBaseAction, execute_cb=execute, auto_start=False)
    server.start()
    print("ready", flush=True)
    rospy.spin()


if __name__ == "__main__":
    main()
